#include "control/process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "control/ble_server.h"
#include "control/process_control_http.h"
#include "control/process_control_state.h"
#include "core/util/net.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration to the program. Child passes it on, so a spawned process gets the
// test's environment as it is at that moment.
extern char** environ;

namespace fs = std::filesystem;
namespace pc = tavrin::control::process_control;
using tavrin::Json;
namespace net = tavrin::net;
using namespace std::chrono_literals;
using tavrin::testing::eventually;
using tavrin::testing::read_file;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

namespace {

// A child of the test in the test's own process group, reaped on scope exit.
struct Child {
  pid_t pid = -1;
  // The pointers in raw lead into this constructor's own copy of argv, which outlives the spawn.
  // posix_spawn takes writable char pointers and finds the end of the list by the trailing null.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  }
  // Takes over a process that is already running, such as one from spawn_detached, so that scope
  // exit ends it too.
  explicit Child(pid_t existing) : pid(existing) {}
  // A pid of zero or below must be skipped: kill(-1) signals every process the user may signal,
  // and kill(0) the test's own group. A test that has reaped its child itself sets pid to -1 to
  // get here harmlessly.
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Keeps running after its first command, so that the shell itself (not an
// exec'd sleep) is the process, and "serve" is one of its arguments. The
// sleep outlives a killed shell; away from the test's output, it does not
// keep the test runner waiting for the output to end.
std::vector<std::string> shell_with_args(std::vector<std::string> extra) {
  std::vector<std::string> argv{"/bin/sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1; :"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Right after the spawn the new program may still be taking over the
// process; true once the child shows its whole command line.
bool shows_command_line(const Child& child, const std::string& last_arg) {
  return eventually([&] {
    const auto text = read_file("/proc/" + std::to_string(child.pid) + "/cmdline");
    return text.size() > last_arg.size() && text.ends_with(last_arg + '\0');
  });
}

// ---- PID file ----

struct PidCase {
  // The expected pid is nullopt where the text must be refused.
  std::string text;
  std::optional<long> pid;
};

class ParsePid : public testing::TestWithParam<PidCase> {};

TEST_P(ParsePid, KeepsOnlyPositiveDecimalIntegers) { EXPECT_EQ(pc::parse_pid(GetParam().text), GetParam().pid); }

// Surrounding white space and a plus sign are accepted, trailing letters or a second number are
// not. The upper limit is the largest signed 32-bit value, 2147483647. The values past it matter
// because a cut to 32 bits would turn 4294967295 into -1 and 4294967296 into 0, which kill() takes
// for groups of processes.
INSTANTIATE_TEST_SUITE_P(Texts, ParsePid,
                         testing::Values(PidCase{"812", 812}, PidCase{" 812\n", 812}, PidCase{"+7", 7},
                                         PidCase{"\t1\r\n", 1}, PidCase{"0", std::nullopt}, PidCase{"-1", std::nullopt},
                                         PidCase{"-812", std::nullopt}, PidCase{"", std::nullopt},
                                         PidCase{"   ", std::nullopt}, PidCase{"12abc", std::nullopt},
                                         PidCase{"1.5", std::nullopt}, PidCase{"abc", std::nullopt},
                                         PidCase{"1 2", std::nullopt},
                                         PidCase{"99999999999999999999999", std::nullopt},
                                         PidCase{"2147483647", 2147483647}, PidCase{"2147483648", std::nullopt},
                                         PidCase{"4294967295", std::nullopt}, PidCase{"4294967296", std::nullopt}));

TEST(PidFile, HoldsTheDigitsAloneAndReadsBack) {
  TempDir dir;
  const auto file = dir.path() / pc::PID_FILE_NAME;
  // A file that does not exist reads as no pid and is not an error.
  EXPECT_EQ(pc::read_pid(file), std::nullopt);
  pc::write_pid(file, 4242);
  EXPECT_EQ(read_file(file), "4242");
  EXPECT_EQ(pc::read_pid(file), 4242);
  // The second text is shorter than the first, so this shows that the old content is gone:
  // overwriting in place without truncating would leave "7242".
  pc::write_pid(file, 7);
  EXPECT_EQ(read_file(file), "7");
  pc::remove_pid_file(file);
  EXPECT_FALSE(fs::exists(file));
  // Removing a file that is already gone must succeed, so that cleaning up twice does no harm.
  EXPECT_NO_THROW(pc::remove_pid_file(file));
}

TEST(PidFile, WritingIntoAMissingDirectoryFails) {
  TempDir dir;
  // The writer does not create parent directories; the caller has to make sure the state directory
  // exists first.
  EXPECT_THROW(pc::write_pid(dir.path() / "gone" / pc::PID_FILE_NAME, 1), std::system_error);
}

TEST(PidFile, ALinkInItsPlaceIsReplacedNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "precious";
  std::ofstream(target) << "keep me";
  const auto file = dir.path() / pc::PID_FILE_NAME;
  fs::create_symlink(target, file);
  // Opening the path for writing in the ordinary way would follow the link and overwrite the file
  // it points to.
  pc::write_pid(file, 4242);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), "4242");
  EXPECT_EQ(read_file(target), "keep me");
  // The two entries are the target and the new PID file. A temporary file left behind by the
  // replacement would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no leftovers
}

TEST(PidFile, ADirectoryInItsPlaceIsRefusedBeforeAnythingHappensAndLeftAlone) {
  TempDir dir;
  const auto file = dir.path() / pc::PID_FILE_NAME;
  fs::create_directory(file);
  // The constructor itself throws, before anything is committed, so a caller that creates the
  // writer first learns of the problem before it takes any further step.
  EXPECT_THROW(pc::PidFileWriter{file}, std::system_error);
  EXPECT_EQ(pc::read_pid(file), std::nullopt);
  // The directory is empty, and a plain fs::remove would delete an empty directory. Removal has to
  // leave alone what is not a PID file, and do so without throwing.
  pc::remove_pid_file(file);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PidFile, AnUncommittedWriterLeavesNothing) {
  TempDir dir;
  const auto file = dir.path() / pc::PID_FILE_NAME;
  pc::write_pid(file, 7);
  { pc::PidFileWriter unused(file); }
  // Creating and destroying a writer without a commit keeps the earlier record intact and leaves
  // no second file beside it.
  EXPECT_EQ(read_file(file), "7");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Both spellings, "--port 4000" and "--port=4001", are understood, and with "--port 1 --port 2"
// the answer is 2. A missing or non-numeric value gives no port instead of an error.
TEST(PortOption, TakesTheLastPortAsTheOptionParserDoes) {
  using Argv = std::vector<std::string>;
  EXPECT_EQ(pc::port_option(Argv{"tavrin-ble-server", "serve", "--port", "4000"}), 4000);
  EXPECT_EQ(pc::port_option(Argv{"tavrin-ble-server", "serve", "--port=4001"}), 4001);
  EXPECT_EQ(pc::port_option(Argv{"tavrin-ble-backend", "--port", "1", "--port", "2"}), 2);
  EXPECT_EQ(pc::port_option(Argv{"tavrin-ble-server", "serve"}), std::nullopt);
  EXPECT_EQ(pc::port_option(Argv{"tavrin-ble-server", "serve", "--port"}), std::nullopt);
  EXPECT_EQ(pc::port_option(Argv{"tavrin-ble-server", "serve", "--port", "x"}), std::nullopt);
  EXPECT_EQ(pc::port_option(Argv{"--port", "5"}), std::nullopt);  // argv[0] is the program
}

TEST(ServesPort, TakesThePortOptionOrTheDefault) {
  using Argv = std::vector<std::string>;
  const std::vector<std::tuple<Argv, int, bool>> cases{
      {{"tavrin-ble-server", "serve", "--port", "4000"}, 4000, true},
      {{"tavrin-ble-server", "serve", "--port=4000"}, 4000, true},
      {{"tavrin-ble-server", "serve", "--port", "4000"}, 57321, false},
      {{"tavrin-ble-backend", "--port", "4000", "--port", "4001"}, 4000, false},
      {{"tavrin-ble-server", "serve"}, 57321, true},
      {{"tavrin-ble-backend"}, 4000, false},
  };
  for (const auto& [argv, port, expected] : cases) {
    EXPECT_EQ(pc::serves_port(argv, port, 57321), expected) << testing::PrintToString(argv) << " " << port;
  }
}

// ---- State directory ----

class StateDir : public testing::Test {
 protected:
  // The tests cover the three states the variable can have: a path, an empty value and, through
  // nullptr, not set.
  ScopedEnv state_dir{"TAVRIN_RUNTIME_STATE_DIR"};
};

TEST_F(StateDir, FromTheEnvironmentIsCreatedAndResolved) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // Neither "a" nor "b" exists yet and "link" points to "real", so the call must both create the
  // missing levels and resolve the link.
  state_dir.set((dir.path() / "link" / "a" / "b").c_str());
  const auto state = pc::ensure_state_dir("/opt/tavrin/bin/tavrin-ble-server");
  // The temporary directory may itself lie behind a link, hence canonical() on the expected side
  // as well.
  EXPECT_EQ(state, fs::canonical(dir.path()) / "real" / "a" / "b");
  EXPECT_TRUE(fs::is_directory(state));
}

// Empty and unset are different cases: empty gives the working directory, while unset falls back
// to a place derived from the program's path.
TEST_F(StateDir, SetButEmptyMeansTheWorkingDirectory) {
  state_dir.set("");
  EXPECT_EQ(pc::ensure_state_dir("/opt/tavrin/bin/tavrin-ble-server"), fs::canonical(fs::current_path()));
}

TEST_F(StateDir, UnsetMeansTheParentOfTheProgramsDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  state_dir.set(nullptr);
  // No program file is created here, just its directory. From <dir>/bin/tavrin-ble-server the
  // answer is <dir>, two levels up from the file.
  EXPECT_EQ(pc::ensure_state_dir(dir.path() / "bin" / "tavrin-ble-server"), fs::canonical(dir.path()));
}

// ---- Processes ----

TEST(IsRunning, FollowsAChildFromLifeThroughZombieToReaped) {
  Child child({"/bin/sleep", "30"});
  EXPECT_TRUE(pc::is_running(child.pid));
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  // Killed but not reaped: it still answers signal 0, yet it has ended.
  EXPECT_TRUE(eventually([&] { return !pc::is_running(child.pid); }));
  // Confirms the premise of the check above: signal 0 still succeeds on the zombie, so a probe
  // with kill() alone would report it as running.
  ASSERT_EQ(::kill(child.pid, 0), 0) << "the child should linger as a zombie until reaped";
  ::waitpid(child.pid, nullptr, 0);
  EXPECT_FALSE(pc::is_running(child.pid));
  // The child is reaped and the system may give its number to another process, so the destructor
  // must not signal it.
  child.pid = -1;
}

TEST(IsRunning, NoPidAndPidsThatNameGroupsAreNotProcesses) {
  EXPECT_FALSE(pc::is_running(std::nullopt));
  EXPECT_FALSE(pc::is_running(0));
  EXPECT_FALSE(pc::is_running(-1));
  // The test's own process group exists, so kill(-group, 0) would succeed. is_running has to
  // refuse non-positive numbers before it probes, or this would count as a live process.
  EXPECT_FALSE(pc::is_running(-static_cast<long>(::getpgrp())));
  EXPECT_TRUE(pc::is_running(pc::own_pid()));
}

TEST(IsServerProcess, NeedsTheProgramsExecutableAndTheServeArgument) {
  const fs::path shell = fs::canonical("/bin/sh");
  Child server(shell_with_args({"serve", "--port", "5001"}));
  Child other_command(shell_with_args({"status"}));
  ASSERT_TRUE(shows_command_line(server, "5001"));
  ASSERT_TRUE(shows_command_line(other_command, "status"));

  EXPECT_TRUE(pc::is_server_process(server.pid, shell));
  EXPECT_FALSE(pc::is_server_process(server.pid, fs::canonical("/bin/sleep")));
  EXPECT_FALSE(pc::is_server_process(other_command.pid, shell));
  EXPECT_FALSE(pc::is_server_process(pc::own_pid(), pc::own_executable()));
}

TEST(ServersForPort, FindsTheLiveServersOfThePortOnly) {
  const fs::path shell = fs::canonical("/bin/sh");
  // Ports no other test uses, so that only these children can match.
  const int port = 47213;
  const std::string port_text = std::to_string(port);
  Child server(shell_with_args({"serve", "--port", port_text}));
  Child default_port(shell_with_args({"serve"}));
  Child other_port(shell_with_args({"serve", "--port", "47214"}));
  Child other_command(shell_with_args({"status", "--port", port_text}));
  Child ended(shell_with_args({"serve", "--port=" + port_text}));
  for (const auto& [child, last_arg] : std::vector<std::pair<const Child*, std::string>>{
           {&server, port_text},
           {&default_port, "serve"},
           {&other_port, "47214"},
           {&other_command, port_text},
           {&ended, "--port=" + port_text}}) {
    ASSERT_TRUE(shows_command_line(*child, last_arg)) << last_arg;
  }
  // Killed but not reaped: a zombie has ended and serves nothing.
  ASSERT_EQ(::kill(ended.pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !pc::is_running(ended.pid); }));

  const auto found = [&](int default_port_number) {
    auto pids = pc::servers_for_port(shell, port, default_port_number);
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  EXPECT_EQ(found(57321), std::vector<pc::Pid>{server.pid});
  std::vector<pc::Pid> with_default{server.pid, default_port.pid};
  std::sort(with_default.begin(), with_default.end());
  EXPECT_EQ(found(port), with_default);
  // The same command lines in another program's processes are not servers.
  EXPECT_EQ(pc::servers_for_port(fs::canonical("/bin/sleep"), port, port), std::vector<pc::Pid>{});
}

TEST(IsServerCommandLine, KnowsBothEntriesServerForms) {
  // The two program names follow opposite rules. tavrin-ble-server is a server when "serve" is
  // among its arguments, even after an option. tavrin-ble-backend is one by default, also with
  // options alone, and stops counting when it is given the command stop or restart. An empty
  // command line is no server.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"/opt/t/tavrin-ble-server", "serve", "--port", "5001"}, true},
      {{"tavrin-ble-server", "--port", "5001", "serve"}, true},
      {{"/opt/t/tavrin-ble-server", "stop", "--port", "5001"}, false},
      {{"/opt/t/tavrin-ble-server", "test", "--hrm"}, false},
      {{"/opt/t/tavrin-ble-server"}, false},
      {{"/opt/t/tavrin-ble-backend"}, true},
      {{"/opt/t/tavrin-ble-backend", "--port", "5001"}, true},
      {{"/opt/t/tavrin-ble-backend", "--test", "--address", "AA"}, true},
      {{"/opt/t/tavrin-ble-backend", "stop"}, false},
      {{"/opt/t/tavrin-ble-backend", "restart", "--port", "5001"}, false},
      {{}, false},
  };
  for (const auto& [argv, expected] : cases) {
    EXPECT_EQ(pc::is_server_command_line(argv), expected) << testing::PrintToString(argv);
  }
}

TEST(OwnExecutable, IsThisTestProgram) { EXPECT_EQ(pc::own_executable(), fs::canonical("/proc/self/exe")); }

TEST(SpawnDetached, StartsInItsOwnSessionWithoutTheToolsDescriptors) {
  TempDir dir;
  // A descriptor the tool holds open must not leak into the server.
  const int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The descriptor was opened without O_CLOEXEC, so it would survive into the new program unless
  // spawn_detached sees to it.
  ASSERT_GE(leaked, 0);
  Child child(static_cast<pid_t>(pc::spawn_detached("/bin/sleep", {"30"}, dir.path())));
  ::close(leaked);

  const fs::path proc = "/proc/" + std::to_string(child.pid);
  // Until the new program has taken over, the exe link may still show the test's own binary. The
  // checks below wait for the change so that they look at the settled process.
  ASSERT_TRUE(eventually([&] { return fs::read_symlink(proc / "exe") == fs::canonical("/bin/sleep"); }));
  // A session id equal to the pid means the process leads a session of its own, so signals from
  // the caller's terminal do not reach it. Being a group leader is also what lets
  // kill_process_tree signal it along with its children.
  EXPECT_EQ(::getsid(child.pid), child.pid);
  EXPECT_EQ(::getpgid(child.pid), child.pid);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::canonical(dir.path()));
  // Standard output and standard error must not stay tied to the caller's terminal or pipe; a
  // reader waiting for the end of that pipe would otherwise hang for as long as the server lives.
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2"), "/dev/null");
  // The program may open files of its own while it starts (locale data),
  // so look for the tool's descriptor rather than count.
  std::error_code ec;
  // The error_code overloads are used because descriptors can vanish while they are listed. A link
  // that can no longer be read yields an empty path, which does not match the directory.
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    EXPECT_NE(fs::read_symlink(entry.path(), ec), fs::canonical(dir.path())) << entry.path();
  }
}

TEST(SpawnDetached, AMissingProgramIsAnError) {
  TempDir dir;
  // The failure to start has to reach the caller as an exception and not show up later as a
  // process that ended at once.
  EXPECT_THROW(pc::spawn_detached(dir.path() / "no-such-program", {}, dir.path()), std::system_error);
}

TEST(KillProcessTree, EndsAGroupLeaderTogetherWithItsChildren) {
  TempDir dir;
  const auto grandchild_file = dir.path() / "grandchild";
  // The shell runs sleep in the background, writes that process's pid ($!) to the file and waits.
  // A non-interactive shell keeps its background jobs in its own group, so one signal to the group
  // reaches both.
  Child leader(static_cast<pid_t>(
      pc::spawn_detached("/bin/sh", {"-c", "sleep 30 & echo $! > " + grandchild_file.string() + "; wait"}, dir.path())));
  // An empty file parses to no pid, so this also waits out the moment between the creation of the
  // file and the writing of the digits.
  ASSERT_TRUE(eventually([&] { return pc::parse_pid(read_file(grandchild_file)).has_value(); }));
  const auto grandchild = *pc::parse_pid(read_file(grandchild_file));

  pc::kill_process_tree(leader.pid, false);
  EXPECT_TRUE(pc::wait_for_exit(leader.pid, 3s));
  // The grandchild is a child of the shell and not of the test, so waitpid() could not be used for
  // it here.
  EXPECT_TRUE(pc::wait_for_exit(grandchild, 3s));
}

TEST(KillProcessTree, SignalsAProcessOutsideItsOwnGroupAlone) {
  // Both share the test's group: signalling the group would end the test.
  Child target({"/bin/sleep", "30"});
  Child sibling({"/bin/sleep", "30"});
  pc::kill_process_tree(target.pid, false);
  EXPECT_TRUE(pc::wait_for_exit(target.pid, 3s));
  // The sibling's survival shows that the signal went to the one pid and not to the shared group.
  EXPECT_TRUE(pc::is_running(sibling.pid));
}

TEST(KillProcessTree, ToleratesAnEndedProcessAndRefusesGroupPids) {
  Child ended({"/bin/true"});
  ::waitpid(ended.pid, nullptr, 0);
  // After waitpid the pid names no process. A process that ends just before it is signalled is a
  // normal outcome for a stop, so this must not throw.
  EXPECT_NO_THROW(pc::kill_process_tree(ended.pid, true));
  ended.pid = -1;
  // To kill() zero means the caller's own group and -1 every process within reach, so both are
  // refused before a signal is sent.
  EXPECT_THROW(pc::kill_process_tree(0, false), std::invalid_argument);
  EXPECT_THROW(pc::kill_process_tree(-1, true), std::invalid_argument);
}

TEST(WaitForExit, GivesUpAfterTheLimit) {
  Child child({"/bin/sleep", "30"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pc::wait_for_exit(child.pid, 0.2s));
  // The wait must use up its whole limit: returning false early would make a slow but orderly exit
  // look like a failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// ---- Status answers ----

struct PidFieldCase {
  Json status;
  std::optional<long> pid;
};

class PidOf : public testing::TestWithParam<PidFieldCase> {};

TEST_P(PidOf, TakesNumbersAndNumericTextOnly) { EXPECT_EQ(pc::pid_of(GetParam().status), GetParam().pid); }

// Fractions are cut off, so 812.9 gives 812, while 0.5 becomes 0 and is refused. Booleans, null
// and arrays are not converted. The large values guard against wrapping to 32 bits, where
// 4294967295 would turn into -1 and -4294967295 into 1, a pid that does exist.
INSTANTIATE_TEST_SUITE_P(
    Fields, PidOf,
    testing::Values(PidFieldCase{{{"pid", 812}}, 812}, PidFieldCase{{{"pid", 812.9}}, 812},
                    PidFieldCase{{{"pid", " 812 "}}, 812}, PidFieldCase{{{"status", "ok"}}, std::nullopt},
                    PidFieldCase{{{"pid", nullptr}}, std::nullopt}, PidFieldCase{{{"pid", true}}, std::nullopt},
                    PidFieldCase{{{"pid", "abc"}}, std::nullopt}, PidFieldCase{{{"pid", 0}}, std::nullopt},
                    PidFieldCase{{{"pid", -1}}, std::nullopt},
                    PidFieldCase{{{"pid", Json::array({1})}}, std::nullopt},
                    PidFieldCase{{{"pid", 4294967295u}}, std::nullopt},
                    PidFieldCase{{{"pid", -4294967295}}, std::nullopt},
                    PidFieldCase{{{"pid", "4294967295"}}, std::nullopt},
                    PidFieldCase{{{"pid", 1e12}}, std::nullopt}, PidFieldCase{{{"pid", 0.5}}, std::nullopt}));

// Holds the inputs of one status answer: the recorded pid, whether that process runs, and the
// server's own reply, nullopt when there was none. The last field is the exact text expected,
// including the order of the keys.
struct StatusCase {
  std::string name;
  std::optional<long> recorded;
  bool recorded_running;
  std::optional<Json> server;
  std::string line;
};

class StatusAnswer : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusAnswer, IsWrittenInOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(tavrin::dump_written(tavrin::control::ble_server::status_answer(c.recorded, c.recorded_running, c.server, 5001)),
            c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAnswer,
    testing::Values(
        StatusCase{"Nothing", std::nullopt, false, std::nullopt,
                   R"({"running": false, "pid": null, "reachable": false})"},
        StatusCase{"DeadRecord", 42, false, std::nullopt, R"({"running": false, "pid": null, "reachable": false})"},
        StatusCase{"SilentProcess", 42, true, std::nullopt,
                   R"({"running": true, "pid": 42, "reachable": false, )"
                   R"("health_error": "Server process pid=42 is not reachable on port 5001"})"},
        StatusCase{"ServerAnswers", 42, false, Json{{"status", "ok"}, {"pid", 99}, {"uptime_s", 1.5}},
                   R"({"running": true, "pid": 99, "status": "ok", "uptime_s": 1.5, "reachable": true})"},
        StatusCase{"ServersPidWins", 42, true, Json{{"status", "starting"}, {"pid", 99}},
                   R"({"running": true, "pid": 99, "status": "starting", "reachable": true})"},
        StatusCase{"ServerWithoutPid", std::nullopt, false, Json{{"status", "ok"}, {"name", "K\u00e9"}},
                   R"({"running": true, "pid": null, "status": "ok", "name": "K\u00e9", "reachable": true})"}),
    [](const auto& info) { return info.param.name; });

TEST(CmdStop, RefusesToStopTheControlProcessItself) {
  TempDir dir;
  const auto pid_file = dir.path() / pc::PID_FILE_NAME;
  pc::write_pid(pid_file, pc::own_pid());
  std::ostringstream out;
  const tavrin::control::ble_server::ControlContext ctx{pc::own_executable(), dir.path(), pid_file, out};
  EXPECT_EQ(tavrin::control::ble_server::cmd_stop(ctx, 9), 1);
  EXPECT_EQ(out.str(), "{\"status\": \"error\", \"error\": \"Refusing to stop the current control process\"}\n");
  EXPECT_EQ(pc::read_pid(pid_file), pc::own_pid());
}

// ---- HTTP client ----

// Serves one connection with a canned raw answer (or never answers) and
// keeps the request it got. Gives up after a few seconds whatever happens.
class CannedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // a client may connect before the thread has begun to accept.
  explicit CannedServer(std::optional<std::string> answer) : acceptor_(context_, {net::ip::address_v4::loopback(), 0}) {
    // The coroutine must be queued before the thread starts, because run_for returns at once when
    // the context has no work.
    net::co_spawn(context_, serve(std::move(answer)), net::detached);
    thread_ = std::thread([this] { context_.run_for(5s); });
  }
  // The thread uses the other members, so it has to end before they are destroyed. It may already
  // have been joined by request().
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // The request as received, once the exchange is over.
  const std::string& request() {
    // Joining ends the thread's writes to request_ before it is read here, so no lock is needed.
    // Later calls skip the join and return the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // The answer is taken by value because a coroutine keeps its parameters in its own frame; a
  // reference would dangle once the constructor had returned.
  net::awaitable<void> serve(std::optional<std::string> answer) {
    auto socket = co_await acceptor_.async_accept(net::use_awaitable);
    std::string data;
    auto header_end = std::string::npos;
    std::size_t length = 0;
    std::vector<char> buffer(4096);
    // Reads until the headers are complete and then until the announced body is there too. With
    // headers of 120 bytes and a Content-Length of 40, that is 160 bytes in total. A request
    // without that header ends at the blank line.
    while (header_end == std::string::npos || data.size() < header_end + length) {
      data.append(buffer.data(), co_await socket.async_read_some(net::buffer(buffer), net::use_awaitable));
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        // Moves past the four characters of the blank line, to the first byte of the body.
        header_end += 4;
        const auto at = data.find("Content-Length: ");
        // The position must lie before the end of the headers, so that the same words inside a
        // body are not taken for the header. The searched text is 16 characters long, and stoul
        // stops at the line end after the digits.
        if (at != std::string::npos && at < header_end) length = std::stoul(data.substr(at + 16));
      }
    }
    // Stored before the answer is sent, so the request is kept even if the client has gone by
    // then.
    request_ = data;
    if (answer) {
      co_await net::async_write(socket, net::buffer(*answer), net::use_awaitable);
      socket.shutdown(net::ip::tcp::socket::shutdown_both);
    } else {
      // Silence until the client gives up and closes.
      auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
      (void)ec;
      (void)n;
    }
  }

  // The context comes first because the acceptor is built on it and, as members are destroyed in
  // reverse order, goes before it.
  net::io_context context_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::string request_;
};

// The length is computed from the body, so that a client can tell a complete answer from a cut
// one.
std::string http_answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// An empty answer makes the server stay silent, and an empty status means that fetch_status must
// report nothing.
struct FetchCase {
  std::string name;
  std::optional<std::string> answer;
  std::optional<Json> status;
};

class FetchStatus : public testing::TestWithParam<FetchCase> {};

TEST_P(FetchStatus, AnswersOnlyAJsonObjectInTime) {
  CannedServer server(GetParam().answer);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pc::fetch_status(server.port(), 0.3), GetParam().status);
  // In the Silence case the server sends nothing, so the return has to come from the client's own
  // limit of 0.3 seconds. The bound is loose to allow for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A 500 answer is discarded even though its body is a valid object, and so is a 200 answer whose
// JSON is an array.
INSTANTIATE_TEST_SUITE_P(Answers, FetchStatus,
                         testing::Values(FetchCase{"Object", http_answer("200 OK", R"({"status": "ok", "pid": 12})"),
                                                   Json{{"status", "ok"}, {"pid", 12}}},
                                         FetchCase{"ServerError",
                                                   http_answer("500 Internal Server Error", R"({"error": "x"})"),
                                                   std::nullopt},
                                         FetchCase{"NotJson", http_answer("200 OK", "<html></html>"), std::nullopt},
                                         FetchCase{"NotAnObject", http_answer("200 OK", "[1, 2]"), std::nullopt},
                                         FetchCase{"Garbage", std::string("not http at all\r\n\r\n"), std::nullopt},
                                         FetchCase{"Silence", std::nullopt, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(FetchStatus, NobodyListening) {
  int port = 0;
  {
    net::io_context context;
    net::ip::tcp::acceptor probe(context, {net::ip::address_v4::loopback(), 0});
    // The acceptor closes at the end of the block, which leaves a port number that was free a
    // moment ago and has no listener.
    port = probe.local_endpoint().port();
  }
  EXPECT_EQ(pc::fetch_status(port, 0.5), std::nullopt);
  EXPECT_EQ(pc::pid_from_status(port), std::nullopt);
  // 70000 lies beyond the highest port, 65535. Cut to 16 bits it would become 4464 and could reach
  // some other service.
  EXPECT_EQ(pc::fetch_status(70000, 0.5), std::nullopt);
}

TEST(PostJson, SendsTheBodyAsJsonAndParsesTheAnswer) {
  CannedServer server(http_answer("200 OK", R"({"id": "fake-trainer"})"));
  const auto answer =
      pc::post_json(server.port(), "/api/devices/fake-trainer", Json{{"mode", "steady_state"}, {"power", 150.0}});
  EXPECT_EQ(answer, (Json{{"id", "fake-trainer"}}));
  const auto& request = server.request();
  // rfind with position 0 matches at the very start or not at all, so this tests for a prefix.
  EXPECT_EQ(request.rfind("POST /api/devices/fake-trainer HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
  // The body starts four characters after the blank line is found. It is compared as parsed JSON,
  // so the spacing the client writes does not matter.
  EXPECT_EQ(Json::parse(request.substr(request.find("\r\n\r\n") + 4)),
            (Json{{"mode", "steady_state"}, {"power", 150.0}}));
}

TEST(PostJson, AnErrorStatusIsNoAnswer) {
  CannedServer server(http_answer("400 Bad Request", R"({"error": "bad"})"));
  // The error body is valid JSON, yet the caller gets nothing, so it cannot mistake a refusal for
  // a result.
  EXPECT_EQ(pc::post_json(server.port(), "/api/devices/fake-hrm", Json{{"base_hr", 130}}), std::nullopt);
}

}  // namespace
