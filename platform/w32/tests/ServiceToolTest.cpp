// tavorn-scm, run as a user runs it: list, query, start, stop and boot against services this
// test installs through the service manager, with the exit code and the text of each answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServiceTestUtil.h"

// environ is passed to posix_spawn so the tool inherits this test's environment.
extern char** environ;

namespace {

using namespace service_test;

// Result of one tool run. exitCode keeps -1 when the pipe or the spawn fails, when the wait fails,
// or when the tool ends without a normal exit, such as by a signal.
struct ToolRun {
  int exitCode = -1;
  std::string output;  // standard output and error, as they came
};

// Runs the tool with the given arguments and collects everything it writes. Standard output and
// error share one pipe, so their text interleaves in the order written. All output is read to end
// of file before waitpid, so a tool that fills the pipe cannot block waiting for a reader.
ToolRun Tool(const std::vector<std::string>& arguments) {
  ToolRun run;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  // The child must not hold the read end of the pipe.
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  // The tool path is argv[0] and also the program path given to posix_spawn. argv points into
  // texts, so texts must outlive the spawn call.
  std::vector<std::string> texts = {TAVORN_SCM};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading. Otherwise read never sees end of file, because
  // one writer would stay open after the tool exits.
  close(pipeEnds[1]);
  char buffer[4096];
  // This loop also runs when the spawn failed: with the write end closed, read returns 0 at once
  // and output stays empty.
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

class ServiceTool : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test body when the manager cannot be opened, and the message
  // carries the error code.
  void SetUp() override {
    RemoveAllServices();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
  }
  // Service handles are closed before the manager handle they were created through.
  void TearDown() override {
    for (SC_HANDLE handle : handles_) CloseServiceHandle(handle);
    CloseServiceHandle(manager_);
    RemoveAllServices();
    ExpectCleanServiceLogs();
  }

  // Installs an own-process service whose command line is the quoted service program, the quoted
  // trace path and a mode word. For "svc-tool-demand" the trace is Root() +
  // "/svc-tool-demand.trace". The display name is the name plus " display", which the list rows
  // below expect.
  SC_HANDLE Install(const std::string& name, DWORD start, const std::string& mode = "simple") {
    const std::string trace = Root() + "/" + name + ".trace";
    // Removing an old trace keeps a line from an earlier run from satisfying HasLine.
    unlink(trace.c_str());
    const std::u16string image = Utf16("\"" W32_SERVICE_PROGRAM "\" \"" + trace + "\" " + mode);
    SC_HANDLE service = CreateServiceW(manager_, Utf16(name).c_str(), Utf16(name + " display").c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // This is EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that
    // returns a value; callers assert on the result instead.
    EXPECT_NE(service, nullptr) << name << " " << GetLastError();
    if (service != nullptr) handles_.push_back(service);
    return service;
  }

  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> handles_;
};

// One run of the tool: its arguments, exit code and a piece of text its output must hold.
struct Case {
  std::vector<std::string> arguments;
  int exitCode;
  std::string text;
};

TEST_F(ServiceTool, CommandsAgainstInstalledServices) {
  SC_HANDLE automatic = Install("svc-tool-auto", SERVICE_AUTO_START);
  SC_HANDLE demand = Install("svc-tool-demand", SERVICE_DEMAND_START);
  ASSERT_NE(automatic, nullptr);
  ASSERT_NE(demand, nullptr);
  SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(u"Started at boot.")};
  ASSERT_TRUE(ChangeServiceConfig2W(automatic, SERVICE_CONFIG_DESCRIPTION, &description)) << GetLastError();

  // The cases run in order and depend on each other. boot must start svc-tool-auto before the
  // query shows it RUNNING. The second start and the second stop fail only because the first
  // succeeded. Exit code 2 marks usage errors, including a non-numeric --wait; 1 marks a failed
  // operation.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tavorn-scm COMMAND"},
      {{}, 2, "Usage: tavorn-scm COMMAND"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"start"}, 2, "start needs a service name"},
      {{"stop", "svc-tool-demand", "--wait", "soon"}, 2, "stop takes NAME [--wait MS]"},
      {{"list"}, 0, "svc-tool-auto                STOPPED        AUTO_START    svc-tool-auto display\n"},
      {{"list"}, 0, "svc-tool-demand              STOPPED        DEMAND_START  svc-tool-demand display\n"},
      {{"list"}, 0, "eventlog                     RUNNING        AUTO_START    eventlog\n"},
      {{"boot"}, 0, "svc-tool-auto: RUNNING\n"},
      {{"query", "svc-tool-auto"}, 0, "STATE              : 4 RUNNING\n"},
      {{"query", "svc-tool-auto"}, 0, "DESCRIPTION        : Started at boot.\n"},
      {{"query", "svc-tool-auto"}, 0, "START_TYPE         : 2 AUTO_START\n"},
      {{"query", "svc-tool-demand"}, 0, "STATE              : 1 STOPPED\n"},
      {{"start", "svc-tool-demand", "alpha"}, 0, "svc-tool-demand: RUNNING\n"},
      {{"start", "svc-tool-demand"}, 1, "start svc-tool-demand: error 1056"},
      {{"stop", "svc-tool-demand"}, 0, "svc-tool-demand: STOPPED\n"},
      {{"stop", "svc-tool-demand"}, 1, "stop svc-tool-demand: error 1062"},
      {{"query", "svc-nobody"}, 1, "query svc-nobody: error 1060"},
      {{"stop", "svc-tool-auto", "--wait", "20000"}, 0, "svc-tool-auto: STOPPED\n"},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& argument : c.arguments) command += " " + argument;
    // The command string is built only for the failure messages.
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << command << "\n" << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << command << "\n" << run.output;
  }

  // What the tool did, seen through the manager and the service program.
  SERVICE_STATUS status = {};
  ASSERT_TRUE(QueryServiceStatus(demand, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // The start argument alpha reached the service program, as its trace records.
  EXPECT_TRUE(HasLine(Root() + "/svc-tool-demand.trace", "main 2 svc-tool-demand|alpha"));
  EXPECT_EQ(WaitState(automatic, SERVICE_STOPPED), 0u);
}

TEST_F(ServiceTool, BootLeavesRunningAndDemandServicesAlone) {
  SC_HANDLE automatic = Install("svc-tool-auto", SERVICE_AUTO_START);
  SC_HANDLE demand = Install("svc-tool-demand", SERVICE_DEMAND_START);
  ASSERT_NE(automatic, nullptr);
  ASSERT_NE(demand, nullptr);
  // The auto-start service is already running, so boot finds nothing to start and must print
  // nothing.
  ASSERT_TRUE(StartServiceW(automatic, 0, nullptr)) << GetLastError();
  const ToolRun run = Tool({"boot"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "") << "nothing was left to start";
  EXPECT_EQ(Query(demand).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Query(automatic).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  // Stopping it here leaves the service stopped before TearDown runs.
  EXPECT_TRUE(ControlService(automatic, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitState(automatic, SERVICE_STOPPED), 0u);
}

TEST_F(ServiceTool, AStartThatFailsSaysSo) {
  SC_HANDLE failing = Install("svc-tool-failing", SERVICE_DEMAND_START, "failing");
  ASSERT_NE(failing, nullptr);
  const ToolRun run = Tool({"start", "svc-tool-failing"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("tavorn-scm: start svc-tool-failing: the service stopped as it started, exit code "
                            "error 1167"),
            std::string::npos)
      << run.output;
  // No state line is printed for the failed start. find is case-sensitive, so the lowercase
  // "stopped" in the error text does not match.
  EXPECT_EQ(run.output.find("STOPPED"), std::string::npos) << run.output;
  EXPECT_EQ(Query(failing).dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
