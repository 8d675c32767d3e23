// The child-process helper's options: standard error to a file, and the signal a child gets
// when the thread that started it ends.
#include "p2p/testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace {

using p2p::testing::ChildOptions;
using p2p::testing::ChildProcess;

TEST(ChildProcessTest, SendsStandardErrorToTheFileAndStandardOutputToThePipe) {
  char pattern[] = "/tmp/voxa-child-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  ChildOptions options;
  options.stderrFile = (folder / "child.stderr").string();
  {
    ChildProcess child({"/bin/sh", "-c", "echo out; echo err >&2"}, options);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.readLine(5000), "out");
    EXPECT_EQ(child.wait(5000), 0);
  }
  std::ifstream in(folder / "child.stderr");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "err\n");
  std::filesystem::remove_all(folder);
}

TEST(ChildProcessTest, EndsWithTheStartingThreadOnlyWhenAskedTo) {
  struct Case {
    int signal;
    std::optional<int> status;  // within the wait below
  };
  for (const Case c : {Case{SIGTERM, 128 + SIGTERM}, Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.signal);
    ChildOptions options;
    options.parentDeathSignal = c.signal;
    std::unique_ptr<ChildProcess> child;
    // The line shows the child has armed its signal before the thread ends.
    std::thread([&] {
      child = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c", "echo up; exec sleep 30"}, options);
      EXPECT_EQ(child->readLine(5000), "up");
    }).join();
    EXPECT_EQ(child->wait(c.status ? 5000 : 300), c.status);
    child.reset();  // kills the one still running
  }
}

}  // namespace
