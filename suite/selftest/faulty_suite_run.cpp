#include "faulty_suite_run.h"

#include <random>
#include <thread>
#include <utility>

namespace native_kiv::selftest {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment that makes `temporary` the temporary directory of a run:
// where it makes its sandbox homes, and its sweep looks for those of runs
// that died.
std::vector<process::EnvEdit> temporary_directory_edits(const std::filesystem::path& temporary) {
#ifdef _WIN32
  // Windows asks TMP first, then TEMP.
  return {{"TMP", temporary.string()}, {"TEMP", temporary.string()}};
#else
  return {{"TMPDIR", temporary.string()}};
#endif
}

process::SpawnRequest faulty_suite_request(std::string_view fault, std::string_view filter,
                                           const std::filesystem::path& temporary, const std::string& mark,
                                           std::vector<std::string> more_arguments) {
  std::vector<process::EnvEdit> edits{
      {"KIV_FAULT", std::string(fault)},    {std::string(kMarkVariable), mark},  {"KIV_SESSION_ID", std::nullopt},
      {"GTEST_TOTAL_SHARDS", std::nullopt}, {"GTEST_SHARD_INDEX", std::nullopt},
  };
  for (process::EnvEdit& edit : temporary_directory_edits(temporary)) edits.push_back(std::move(edit));
  std::vector<std::string> arguments{"--gtest_filter=" + std::string(filter)};
  for (std::string& argument : more_arguments) arguments.push_back(std::move(argument));
  return {.program = NATIVE_KIV_FAULTY, .args = std::move(arguments), .env_edits = std::move(edits)};
}

}  // namespace

std::string fresh_mark() {
  std::random_device random;
  return std::to_string(random()) + "-" + std::to_string(random()) + "-" + std::to_string(random());
}

std::vector<MarkedProcess> marked_processes(const std::string& mark) {
  std::vector<MarkedProcess> marked = processes_with_environment_entry(std::string(kMarkVariable) + "=" + mark);
#ifdef _WIN32
  // The desktop's shell is the system's, not the run's; Wine starts it on
  // demand, with the environment of whichever program first needed it (a
  // suite given a console of its own, say), and it stays for the session.
  std::erase_if(marked, [](const MarkedProcess& process) { return process.program == "explorer.exe"; });
#endif
  return marked;
}

std::vector<MarkedProcess> wait_for_none_marked(const std::string& mark) {
  const auto give_up = Clock::now() + kSoon;
  std::vector<MarkedProcess> left = marked_processes(mark);
  while (!left.empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    left = marked_processes(mark);
  }
  return left;
}

void kill_marked(const std::string& mark) {
  for (const MarkedProcess& process : marked_processes(mark)) kill_process(process.pid);
}

std::vector<std::string> entries_of(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool Watched::shows(std::string_view wanted) const {
  const auto give_up = Clock::now() + kSoon;
  while (text().find(wanted) == std::string::npos) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

FaultySuiteRun::FaultySuiteRun(std::string_view fault, std::string_view filter, const std::filesystem::path& temporary,
                               const std::string& mark, std::vector<std::string> more_arguments)
    : suite_(faulty_suite_request(fault, filter, temporary, mark, std::move(more_arguments))),
      reader_(suite_.child(), out_.sink(), err_.sink()) {}

process::ExitStatus FaultySuiteRun::wait() {
  process::ExitStatus status = suite_.wait();
  reader_.finish();
  return status;
}

std::optional<process::ExitStatus> FaultySuiteRun::wait_soon() {
  const auto give_up = Clock::now() + kSoon;
  std::optional<process::ExitStatus> status = suite_.try_wait();
  while (!status && Clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    status = suite_.try_wait();
  }
  if (!status) return std::nullopt;
  reader_.finish();
  return status;
}

}  // namespace native_kiv::selftest
