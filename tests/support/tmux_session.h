// Programs in a real terminal: a test fixture that runs a shell in an
// 80 x 25 tmux pane on a server of its own (a private socket, never the
// user's tmux), types into it and reads the pane back. Skips the test when
// tmux is not installed.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace tmux_test {

class TmuxSession : public ::testing::Test {
 protected:
  // tag names the server ("tarvex_<tag>_<pid>"); home_template is the
  // mkdtemp template of the home directory; the waits give up after
  // wait_seconds.
  TmuxSession(const std::string& tag, std::string home_template, int wait_seconds = 10);

  // Makes the home directory, lets the test fill it, then starts the shell.
  void SetUp() override;
  // Ends the server and removes the home directory.
  void TearDown() override;

  // The command the pane runs, quoted for the shell that runs tmux.
  virtual std::string Shell() const = 0;
  // What the home directory needs before the shell starts.
  virtual void PrepareHome() {}

  void Keys(const std::string& keys);
  // Types a command line and Enter.
  void Line(const std::string& command);
  // Gives the pane another size, as a user dragging the window would.
  void Resize(int columns, int rows);
  std::string Pane();
  std::string PaneWithColours();
  bool AlternateScreenOn();
  // Waits for text to appear in the pane.
  bool WaitFor(const std::string& text);
  // Waits for a file to exist.
  bool WaitForFile(const std::string& path);
  // Waits until the pane (with its colours) stops changing, 4 s at most.
  std::string Settled();

  std::string dir;  // the home directory

 private:
  std::string Tmux() const;

  std::string socket_;
  std::string home_template_;
  int wait_rounds_;
};

}  // namespace tmux_test
