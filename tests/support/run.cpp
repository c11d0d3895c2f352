#include "run.h"

#include "common/temporary_name.h"

#include "fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace m2lk::testing {

namespace {
std::string slurp(const std::string& path) {
  // A missing file gives an empty string, as when the output went to a pipe and no capture file
  // was made.
  fixture::bytes b = fixture::readFile(path);
  return {b.begin(), b.end()};
}

std::string exePath(std::string exe) {
#ifdef _WIN32
  // A cross build names the executable by its Unix path; wine maps / to Z:.
  if (!exe.empty() && exe[0] == '/') exe = std::string("Z:").append(exe);
#endif
  return exe;
}

#ifdef _WIN32
// Quotes one argument the way the C runtime's command-line parser reads it.
std::string quote(const std::string& arg) {
  std::string q = "\"";
  // Backslashes are held back until the next character is known, because they are special only
  // before a quote. One backslash and a quote become three backslashes and a quote; before other
  // characters they stay as they are.
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  // Doubled at the end, or the last one would escape the closing quote.
  q.append(slashes * 2, '\\');
  return q + "\"";
}
#endif
} // namespace

std::string m2lkExe() { return exePath(M2LK_EXE); }
std::string batchExe() { return exePath(M2LK_BATCH_EXE); }

started startProgram(const std::string& exe, const std::vector<std::string>& args,
                     const runOptions& options) {
  namespace fs = std::filesystem;
  static int counter = 0;
#ifdef _WIN32
  unsigned long pid = GetCurrentProcessId();
#else
  unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  fs::path capture = fs::temp_directory_path() /
                     ("m2lk-run-" + std::to_string(pid) + "-" + std::to_string(++counter));
  started s;
  s.outPath = capture.string() + ".out";
  s.errPath = capture.string() + ".err";
  std::string name = fs::path(exe).stem().string();
#ifdef _WIN32
  std::string cmd = quote(name);
  for (const std::string& a : args) cmd.append(" ").append(quote(a));
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA(s.outPath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileA(s.errPath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = options.closeOut ? INVALID_HANDLE_VALUE : out;
  si.hStdError = options.closeErr ? INVALID_HANDLE_VALUE : err;
  PROCESS_INFORMATION pi = {};
  // The child inherits this process's environment, set for it meanwhile.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& [variable, value] : options.environment) {
    const char* was = std::getenv(variable.c_str());
    saved.emplace_back(variable, was ? was : "");
    _putenv_s(variable.c_str(), value.c_str());
  }
  if (CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     options.cwd.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    s.pid = reinterpret_cast<std::intptr_t>(pi.hProcess);
  }
  for (const auto& [variable, value] : saved) _putenv_s(variable.c_str(), value.c_str());
  CloseHandle(out);
  CloseHandle(err);
#else
  std::string slave;
  if (options.terminal) {
    s.terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (s.terminal >= 0 && grantpt(s.terminal) == 0 && unlockpt(s.terminal) == 0)
      slave = ptsname(s.terminal);
  }
  int pipeEnds[2] = {-1, -1};
  if (options.outPipe && pipe(pipeEnds) != 0) return s;
  pid_t child = fork();
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = options.outPipe         ? pipeEnds[1]
              : options.outTo.empty() ? open(s.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                      : open(options.outTo.c_str(), O_WRONLY);
    int err = slave.empty() ? open(s.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                            : open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (in < 0 || out < 0 || err < 0 || chdir(options.cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.outPipe) close(pipeEnds[0]);
    for (int fd : {in, out, err})
      if (fd > 2) close(fd);
    if (options.closeIn) close(0);
    if (options.closeOut) close(1);
    if (options.closeErr) close(2);
    // Every signal at its default action, whatever the test runner set: the
    // program itself must take care of SIGPIPE and SIGXFSZ.
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) std::signal(sig, SIG_DFL);
    // No core file for a test's SIGQUIT.
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (options.fileSizeLimit >= 0) {
      rlimit lim = {static_cast<rlim_t>(options.fileSizeLimit),
                    static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (options.addressSpaceLimit >= 0) {
      rlimit lim = {static_cast<rlim_t>(options.addressSpaceLimit),
                    static_cast<rlim_t>(options.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &lim);
    }
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& [variable, value] : options.environment)
      setenv(variable.c_str(), value.c_str(), 1);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  s.pid = child;
  if (options.outPipe) {
    close(pipeEnds[1]);
    s.outPipe = pipeEnds[0];
  }
#endif
  return s;
}

runResult finishProgram(started& s) {
  runResult r;
#ifdef _WIN32
  auto process = reinterpret_cast<HANDLE>(s.pid);
  if (s.pid != -1) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    r.status = static_cast<int>(code);
    CloseHandle(process);
  }
#else
  // A reader that stops reading: the program sees its pipe closed.
  if (s.outPipe >= 0) close(s.outPipe);
  // Closed before the wait, since a child blocked on a full pipe would otherwise never end.
  s.outPipe = -1;
  int wstatus = 0;
  // Only a real process id may be waited for: waitpid takes -1 as any child and 0 as any in the
  // process group.
  if (s.pid > 0 && waitpid(static_cast<pid_t>(s.pid), &wstatus, 0) == s.pid) {
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  if (s.terminal >= 0) {
    // What the child wrote stays readable on the master side after it ended.
    char chunk[4096];
    // Without O_NONBLOCK the last read could hang if something still holds the other side open;
    // now an empty terminal gives an error and ends the loop.
    fcntl(s.terminal, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(s.terminal, chunk, sizeof chunk)) > 0;) r.err.append(chunk, n);
    close(s.terminal);
  }
#endif
  r.out = slurp(s.outPath);
  if (s.terminal < 0) r.err = slurp(s.errPath);
#ifdef _WIN32
  // The console's text mode ends lines with CR LF; compare them as lines.
  for (std::string* t : {&r.out, &r.err})
    for (std::size_t at; (at = t->find("\r\n")) != std::string::npos;) t->erase(at, 1);
#endif
  std::remove(s.outPath.c_str());
  std::remove(s.errPath.c_str());
  return r;
}

namespace {
#ifdef __linux__
// How many files below `dir` (its real path) the process holds open for
// writing: its descriptors' links name their files, an unnamed one as
// "DIR/#INODE (deleted)", and their fdinfo the flags they were opened with.
std::size_t writtenBelow(std::intptr_t pid, const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::size_t written = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    // The program may close a descriptor between the listing and this read; such an entry is
    // skipped.
    fs::path target = fs::read_symlink(e.path(), ec);
    // A prefix test. The added slash keeps a folder named ab from matching files in abc.
    if (ec || target.string().rfind(dir + "/", 0) != 0) continue;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    for (std::string field; info >> field;) {
      if (field != "flags:") continue;
      unsigned long flags = 0;
      // fdinfo gives the flags in octal.
      info >> std::oct >> flags;
      // O_RDONLY is zero and cannot be tested as a bit, so the access mode is masked out and
      // compared.
      if ((flags & O_ACCMODE) != O_RDONLY) ++written;
      break;
    }
  }
  return written;
}
#endif

// How many temporary files' names stand below `dir`.
std::size_t temporariesBelow(const std::string& dir) {
  namespace fs = std::filesystem;
  std::size_t found = 0;
  std::error_code ec;
  // The name is passed as UTF-8, whatever the system's narrow encoding. An error, such as a
  // missing folder, ends the walk with the count so far.
  for (auto it =
           fs::recursive_directory_iterator(fs::path(std::u8string(dir.begin(), dir.end())), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::u8string name = it->path().filename().u8string();
    if (std::string(name.begin(), name.end()).find(kTemporaryMark) != std::string::npos) ++found;
  }
  return found;
}
} // namespace

bool waitUntilWriting([[maybe_unused]] const started& s, const std::string& dir,
                      std::size_t files) {
  // Looks every 2 ms, 10000 times, so it gives up after 20 seconds plus the time the scans take.
  // It does not notice a program that has already ended and then waits the full time.
  for (int i = 0; i < 10000; ++i) {
#ifdef __linux__
    // The folder may be one that the program makes (--into DIR).
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (!ec && writtenBelow(s.pid, real.string()) >= files) return true;
#endif
    if (temporariesBelow(dir) >= files) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

runResult runM2lk(const std::vector<std::string>& args, const runOptions& options) {
  // Blocks until the program ends. With outPipe set, the read end is closed unread, so the program
  // meets a broken pipe.
  started s = startProgram(m2lkExe(), args, options);
  return finishProgram(s);
}

runResult runBatch(const std::vector<std::string>& args, const runOptions& options) {
  started s = startProgram(batchExe(), args, options);
  return finishProgram(s);
}

} // namespace m2lk::testing
