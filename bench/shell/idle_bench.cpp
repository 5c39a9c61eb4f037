// What an idle desktop costs: the real program on the example payload against
// a bare WebKitGTK window (tov_bare_webview, no app code) on the same page from
// the same payload server, alternating. Each side is measured for a stretch of
// idle time once its page is up and it has gone quiet: CPU time and PSS
// (smaps_rollup) of its own process and of all its processes. A process's CPU
// time is its process clock, which keeps the time of its threads that ended;
// all processes add the time of the children each reaped (a process that
// came and went within the stretch is counted through its parent). The payload
// server is counted on neither side: the program starts its own (left out),
// the bare window gets one from this bench.
// Usage: idle_bench [pairs=3] [idle seconds=30]
// Run it under dbus-run-session; a display of its own is started when there is none.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/bench_display.h"
#include "support/ratio.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReadyBound = std::chrono::seconds(90);
// Gone quiet: under 1 % of one core over a second, or this long after the page was up.
constexpr auto kQuietBound = std::chrono::seconds(20);
constexpr double kQuietShare = 0.01;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- processes ------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when asked for
};

Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& changes,
            bool pipe_out = false, const fs::path& cwd = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : flat) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (pipe_out && pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_out) {
    close(fds[1]);
    if (c.pid > 0) c.out = fds[0];
    else close(fds[0]);
  }
  return c;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Asks a child of ours to end, waits for it, and only then forces it.
void stop(Child& c) {
  if (c.out >= 0) close(c.out);
  c.out = -1;
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  auto end = Clock::now() + std::chrono::seconds(15);
  int st = 0;
  while (Clock::now() < end) {
    if (waitpid(c.pid, &st, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &st, 0);
  c.pid = -1;
}

// Every process below `root` (not `root` itself), leaving out `skip` and all below it.
std::vector<pid_t> descendants(pid_t root, pid_t skip) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = slurp(fs::path("/proc") / e->d_name / "stat");
      auto close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(stat.substr(close_paren + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      if (c == skip) continue;
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

std::string comm_of(const fs::path& dir) {
  std::string s = slurp(dir / "comm");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Run time of each live thread in ns, by thread id, with its name.
struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
};
std::map<pid_t, ThreadTime> thread_times(pid_t pid) {
  std::map<pid_t, ThreadTime> out;
  fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::istringstream s(slurp(t.path() / "schedstat"));
    uint64_t ns = 0;
    if (!(s >> ns)) continue;
    out[std::atoi(t.path().filename().c_str())] = ThreadTime{comm_of(t.path()), ns};
  }
  return out;
}

// The process's CPU clock: every thread it has had, the ended ones too.
std::optional<uint64_t> process_cpu_ns(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return std::nullopt;
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// CPU time of the children the process has reaped (cutime + cstime), in ns.
uint64_t reaped_children_ns(pid_t pid) {
  std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // After the name: state (field 3) ... cutime and cstime are fields 16 and 17.
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string skip;
  for (int f = 3; f < 16; ++f) rest >> skip;
  uint64_t cutime = 0, cstime = 0;
  if (!(rest >> cutime >> cstime)) return 0;
  return (cutime + cstime) * (1000000000u / uint64_t(sysconf(_SC_CLK_TCK)));
}

double pss_mib(pid_t pid) {
  std::istringstream s(slurp(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
  std::string line;
  while (std::getline(s, line))
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  return 0;
}

struct ProcessTime {
  std::string name;
  uint64_t cpu_ns = 0;       // its process clock
  uint64_t children_ns = 0;  // what its reaped children used
  std::map<pid_t, ThreadTime> threads;  // the live ones, for the breakdown
};

// One side's processes: its own, then the others, at one moment.
using Snapshot = std::map<pid_t, ProcessTime>;
Snapshot snapshot(pid_t own, pid_t skip) {
  Snapshot s;
  std::vector<pid_t> all{own};
  for (pid_t p : descendants(own, skip)) all.push_back(p);
  for (pid_t p : all) {
    auto cpu = process_cpu_ns(p);
    if (!cpu) continue;  // gone already
    s[p] = ProcessTime{comm_of(fs::path("/proc") / std::to_string(p)), *cpu, reaped_children_ns(p), thread_times(p)};
  }
  return s;
}

constexpr const char* kEndedThreads = "(threads ended)";
constexpr const char* kEndedChildren = "(ended children)";

// CPU seconds of the own process between two snapshots, with a breakdown by
// thread name; what the live threads do not explain is threads that ended.
double own_cpu_between(const Snapshot& a, const Snapshot& b, pid_t own,
                       std::map<std::string, double>* by_thread = nullptr) {
  auto before = a.find(own), after = b.find(own);
  if (before == a.end() || after == b.end()) return 0;
  double total = (double(after->second.cpu_ns) - double(before->second.cpu_ns)) / 1e9;
  if (by_thread) {
    double live = 0;
    for (const auto& [tid, t] : after->second.threads) {
      auto it = before->second.threads.find(tid);
      uint64_t from = it != before->second.threads.end() && it->second.ns <= t.ns ? it->second.ns : 0;
      double s = double(t.ns - from) / 1e9;
      live += s;
      (*by_thread)[t.name] += s;
    }
    (*by_thread)[kEndedThreads] += total - live;
  }
  return total;
}

// CPU seconds of all the side's processes between two snapshots: each one's
// clock and reaped children. A process that came meanwhile counts from zero;
// one that ended was reaped by its parent, whose children's time now holds
// all of it, so what it had used before the stretch is taken off again.
double all_cpu_between(const Snapshot& a, const Snapshot& b, std::map<std::string, double>* by_process = nullptr) {
  double total = 0;
  auto add = [&](const std::string& name, double s) {
    total += s;
    if (by_process) (*by_process)[name] += s;
  };
  for (const auto& [pid, p] : b) {
    auto it = a.find(pid);
    double cpu_from = it != a.end() ? double(it->second.cpu_ns) : 0;
    double children_from = it != a.end() ? double(it->second.children_ns) : 0;
    add(p.name, (double(p.cpu_ns) - cpu_from) / 1e9);
    add(kEndedChildren, (double(p.children_ns) - children_from) / 1e9);
  }
  for (const auto& [pid, p] : a)
    if (!b.contains(pid)) add(kEndedChildren, -double(p.cpu_ns + p.children_ns) / 1e9);
  return total;
}

// ---- one side's run ---------------------------------------------------------------

struct Measure {
  double own_cpu = 0, all_cpu = 0;  // seconds over the idle stretch
  double own_pss = 0, all_pss = 0;  // MiB at its end
  int processes = 0;
  std::map<std::string, double> own_threads;  // CPU seconds by thread name
  std::map<std::string, double> processes_cpu, processes_pss;
};

// Waits until the side uses under 1 % of one core over a second (bounded).
void wait_quiet(pid_t own, pid_t skip) {
  auto end = Clock::now() + kQuietBound;
  while (Clock::now() < end) {
    auto a = snapshot(own, skip);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto b = snapshot(own, skip);
    if (all_cpu_between(a, b) < kQuietShare) return;
  }
}

Measure measure(pid_t own, pid_t skip, int idle_seconds) {
  wait_quiet(own, skip);
  auto a = snapshot(own, skip);
  // The idle stretch itself: nothing is awaited, the processes are left alone.
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  auto b = snapshot(own, skip);
  Measure m;
  m.own_cpu = own_cpu_between(a, b, own, &m.own_threads);
  m.all_cpu = all_cpu_between(a, b, &m.processes_cpu);
  for (const auto& [pid, p] : b) {
    const std::string& name = p.name;
    double pss = pss_mib(pid);
    if (pid == own) m.own_pss = pss;
    m.all_pss += pss;
    m.processes_pss[name] += pss;
    ++m.processes;
  }
  return m;
}

std::map<std::string, std::optional<std::string>> common_env(const fs::path& dir) {
  return {
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "xdg-data").string()},
      {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
      {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      // No sound server is started for either side, and none is spawned.
      {"PULSE_SERVER", "unix:" + (dir / "no-sound-server").string()},
  };
}

std::optional<tov::Json> trace_record(const fs::path& trace, std::string_view name) {
  std::istringstream in(slurp(trace));
  std::string line;
  while (std::getline(in, line)) {
    auto j = tov::json_parse(line);
    if (j && j->is_object() && j->value("name", "") == name) return *j;
  }
  return std::nullopt;
}

std::optional<Measure> run_program(const fs::path& binary, const fs::path& payload, const fs::path& dir,
                                   int idle_seconds) {
  fs::create_directories(dir / "home");
  auto env = common_env(dir);
  fs::path trace = dir / "trace.jsonl";
  env["TOVALMERE_HOME"] = (dir / "home").string();
  env["TOVALMERE_DESKTOP_PAYLOAD"] = payload.string();
  env["TOVALMERE_BUNDLE_DIR"] = std::nullopt;
  env["TOVALMERE_DESKTOP_STARTUP_TRACE"] = trace.string();
  env["TOVALMERE_DESKTOP_STARTUP_DESTINATION_TEXT"] = "Your notes";
  Child app = spawn({binary.string()}, env);
  if (app.pid <= 0) return std::nullopt;
  auto end = Clock::now() + kReadyBound;
  // The payload's page is up and readable: the trace says so.
  std::optional<tov::Json> painted;
  while (Clock::now() < end && alive(app.pid) && !(painted = trace_record(trace, "destination-content-stable")))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto spawned = trace_record(trace, "packaged-runtime-process-spawned");
  pid_t server = spawned && spawned->contains("childPid") ? (*spawned)["childPid"].get<pid_t>() : -1;
  std::optional<Measure> m;
  if (painted) m = measure(app.pid, server, idle_seconds);
  else std::fprintf(stderr, "idle_bench: the program's page never came up\n");
  stop(app);
  return m;
}

std::optional<Measure> run_bare(const fs::path& bare, const fs::path& payload, const fs::path& dir, int idle_seconds) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "space");
  auto env = common_env(dir);
  fs::path ready = dir / "server-port";
  // The payload server as the program starts it.
  std::string runtime = slurp(payload / "RUNTIME");
  runtime = runtime.substr(0, runtime.find_first_of(" \t\r\n"));
  auto server_env = env;
  server_env["TOVALMERE_HOME"] = (dir / "home").string();
  server_env["TOVALMERE_BUNDLE_DIR"] = (dir / "space").string();
  server_env["TOVALMERE_DESKTOP_SHELL"] = "orbel";
  server_env["TOVALMERE_DESKTOP_READY_FILE"] = ready.string();
  server_env["TOVALMERE_DESKTOP_PORT_BASE"] = "4712";
  server_env["TOVALMERE_DESKTOP_PORT_COUNT"] = "16";
  server_env["NODE_ENV"] = "production";
  Child server = spawn({(payload / runtime).string(), (payload / "launch-server.mjs").string()}, server_env, false,
                       payload);
  if (server.pid <= 0) return std::nullopt;
  auto end = Clock::now() + kReadyBound;
  std::string port;
  while (Clock::now() < end && alive(server.pid)) {
    port = slurp(ready);
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
    if (!port.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<Measure> m;
  if (!port.empty()) {
    Child window = spawn({bare.string(), "http://127.0.0.1:" + port + "/"}, env, true);
    std::string said;
    while (window.pid > 0 && said.find("loaded\n") == std::string::npos && Clock::now() < end) {
      pollfd p{window.out, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = read(window.out, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, size_t(n));
    }
    if (said.find("loaded\n") != std::string::npos) m = measure(window.pid, -1, idle_seconds);
    else std::fprintf(stderr, "idle_bench: the bare window's page never loaded\n");
    stop(window);
  } else {
    std::fprintf(stderr, "idle_bench: the bare side's payload server never became ready\n");
  }
  stop(server);
  return m;
}

std::vector<double> field(const std::vector<Measure>& v, double Measure::*f) {
  std::vector<double> out;
  for (const auto& m : v) out.push_back(m.*f);
  return out;
}

void print_breakdown(const char* title, const std::vector<Measure>& runs,
                     std::map<std::string, double> Measure::*f, const char* unit, double scale) {
  std::map<std::string, std::vector<double>> by;
  for (const auto& m : runs)
    for (const auto& [k, v] : m.*f) by[k].push_back(v * scale);
  std::printf("  %s\n", title);
  for (auto& [k, v] : by) {
    while (v.size() < runs.size()) v.push_back(0);
    std::printf("    %-18s %9.3f %s\n", k.c_str(), bench::median(v), unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path binary = self.parent_path() / "tovalmere-desktop";
  fs::path bare = self.parent_path() / "tov_bare_webview";
  const char* payload_env = std::getenv("TOVALMERE_DESKTOP_PAYLOAD");
  fs::path payload = payload_env ? fs::path(payload_env) : fs::path(TOVALMERE_SOURCE_DIR) / "examples" / "payload";
  pid_t xvfb = -1;
  if (!bench::ensure_display("idle_bench", xvfb)) return 1;

  std::vector<Measure> ours, theirs;
  for (int i = 0; i < pairs; ++i) {
    fs::path dir = fs::temp_directory_path() / ("idle-bench-" + std::to_string(getpid()) + "-" + std::to_string(i));
    auto program = [&] {
      if (auto m = run_program(binary, payload, dir / "program", idle_seconds)) ours.push_back(*m);
    };
    auto reference = [&] {
      if (auto m = run_bare(bare, payload, dir / "bare", idle_seconds)) theirs.push_back(*m);
    };
    if (i % 2 == 0) {
      program();
      reference();
    } else {
      reference();
      program();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bench::stop_display(xvfb);
  if (ours.empty() || theirs.empty()) {
    std::fprintf(stderr, "idle_bench: no complete run on one side\n");
    return 1;
  }

  double own = bench::median(field(ours, &Measure::own_cpu)), own_ref = bench::median(field(theirs, &Measure::own_cpu));
  double all = bench::median(field(ours, &Measure::all_cpu)), all_ref = bench::median(field(theirs, &Measure::all_cpu));
  double pss = bench::median(field(ours, &Measure::all_pss)), pss_ref = bench::median(field(theirs, &Measure::all_pss));
  double own_pss = bench::median(field(ours, &Measure::own_pss));
  double own_pss_ref = bench::median(field(theirs, &Measure::own_pss));
  double share = own / idle_seconds * 100.0;
  std::printf("idle for %d s once the page is up, median of %zu program and %zu bare runs, alternating\n",
              idle_seconds, ours.size(), theirs.size());
  std::printf("  (all processes: the process and every process below it, the payload server left out)\n");
  std::printf("  own process CPU        : program %7.3f s, bare window %7.3f s\n", own, own_ref);
  std::printf("  own process share      : program %7.3f %% of one core (goal: under 0.5 %%: %s)\n", share,
              share < 0.5 ? "met" : "missed");
  std::printf("  all processes CPU      : program %7.3f s, bare window %7.3f s\n", all, all_ref);
  std::printf("  own process PSS        : program %7.1f MiB, bare window %7.1f MiB\n", own_pss, own_pss_ref);
  std::printf("  all processes PSS      : program %7.1f MiB, bare window %7.1f MiB (%d and %d processes)\n", pss,
              pss_ref, ours.back().processes, theirs.back().processes);
  print_breakdown("program's own threads, CPU over the stretch:", ours, &Measure::own_threads, "ms", 1000);
  print_breakdown("bare window's own threads, CPU over the stretch:", theirs, &Measure::own_threads, "ms", 1000);
  print_breakdown("program's processes, CPU over the stretch:", ours, &Measure::processes_cpu, "ms", 1000);
  print_breakdown("bare window's processes, CPU over the stretch:", theirs, &Measure::processes_cpu, "ms", 1000);
  print_breakdown("program's processes, PSS:", ours, &Measure::processes_pss, "MiB", 1);
  print_breakdown("bare window's processes, PSS:", theirs, &Measure::processes_pss, "MiB", 1);
  std::printf("own process CPU:\n");
  bench::print_ratio(own, own_ref, "the bare window's process", 1.5);
  std::printf("all processes CPU:\n");
  bench::print_ratio(all, all_ref, "the bare window's processes", 1.3);
  std::printf("all processes PSS (memory, not time):\n");
  bench::print_ratio(pss, pss_ref, "the bare window's processes", 1.1);
  return 0;
}
