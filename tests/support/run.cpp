#include "run.h"

#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
  fixture::bytes b = fixture::readFile(path);
  return {b.begin(), b.end()};
}

std::string exePath() {
  std::string exe = M2LK_EXE;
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
  q.append(slashes * 2, '\\');
  return q + "\"";
}
#endif
} // namespace

runResult runM2lk(const std::vector<std::string>& args, const runOptions& options) {
  namespace fs = std::filesystem;
  static int counter = 0;
#ifdef _WIN32
  unsigned long pid = GetCurrentProcessId();
#else
  unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  fs::path capture = fs::temp_directory_path() /
                     ("m2lk-run-" + std::to_string(pid) + "-" + std::to_string(++counter));
  std::string outPath = capture.string() + ".out";
  std::string errPath = capture.string() + ".err";
  runResult r;
#ifdef _WIN32
  std::string cmd = quote("m2lk");
  for (const std::string& a : args) cmd.append(" ").append(quote(a));
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::string exe = exePath();
  if (CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     options.cwd.c_str(), &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(out);
  CloseHandle(err);
#else
  std::string exe = exePath();
  pid_t child = fork();
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(options.cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.fileSizeLimit >= 0) {
      // Past the limit a write fails with EFBIG instead of killing the process.
      std::signal(SIGXFSZ, SIG_IGN);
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
    argv.push_back(const_cast<char*>("m2lk"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
#endif
  r.out = slurp(outPath);
  r.err = slurp(errPath);
#ifdef _WIN32
  // The console's text mode ends lines with CR LF; compare them as lines.
  for (std::string* s : {&r.out, &r.err})
    for (std::size_t at; (at = s->find("\r\n")) != std::string::npos;) s->erase(at, 1);
#endif
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

} // namespace m2lk::testing
