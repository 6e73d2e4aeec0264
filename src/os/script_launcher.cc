#include "os/script_launcher.h"

#include <re2/re2.h>

#include <cerrno>
#include <fstream>

#include "base/log.h"
#include "base/printf_format.h"
#include "base/proxy_password.h"
#include "os/os.h"
#include "os/process.h"

namespace wdl::os {
namespace {

constexpr size_t kMaxFirstLine = 65536;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Keeps empty words, so n blanks give n + 1 words: "a  b" with two blanks becomes "a", "", "b",
// and an empty text gives one empty word.
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t at; (at = text.find(' ', start)) != std::string::npos; start = at + 1)
    words.push_back(text.substr(start, at - start));
  words.push_back(text.substr(start));
  return words;
}

}  // namespace

Error osWriteScript(const std::string& fName, std::string_view scriptText) {
  auto file = defaultOs().createFile(fName, 0700);
  if (!file.ok()) return file.error();
  std::string bytes;
  if (!startsWith(scriptText, bom)) bytes = bom;
  bytes.append(scriptText);
  Error written = (*file)->write(bytes);
  // Closed even after a failed write; the write error, being the earlier one, wins.
  Error closed = (*file)->close();
  return written ? written : closed;
}

Result<std::vector<std::string>> getPowerShellShebangArgs(const std::string& script) {
  static const RE2 shebang("^#! ?(.+)$");
  static const RE2 powerShellPath("(?i)powershell");
  std::ifstream in(script, std::ios::binary);
  if (!in) return Error::New(printf_format::sprintf("open %s: %s", script, errnoText(errno)));
  // One byte more than the limit tells a line that ends at the limit from a longer one.
  std::string head(kMaxFirstLine + 1, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  if (in.bad()) return Error::New(printf_format::sprintf("read %s: %s", script, errnoText(errno)));
  head.resize(size_t(in.gcount()));
  size_t end = head.find('\n');
  if (end == std::string::npos ? head.size() > kMaxFirstLine : end + 1 > kMaxFirstLine)
    return Error::New(
        printf_format::sprintf("%s: first line longer than %d bytes", script, int(kMaxFirstLine)));
  std::string line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (startsWith(line, bom)) line.erase(0, bom.size());

  std::vector<std::string> options;
  std::string named;
  if (!RE2::FullMatch(line, shebang, &named)) return options;
  std::vector<std::string> words = splitAtBlanks(named);
  if (words.size() > 1 && RE2::PartialMatch(words[0], powerShellPath))
    options.assign(words.begin() + 1, words.end());
  return options;
}

std::vector<std::string> powerShellArguments(const std::string& fileName,
                                             const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy",
                                   "bypass",  "-InputFormat",    "text",       "-OutputFormat",
                                   "text"};
  args.insert(args.end(), options.begin(), options.end());
  std::string quoted;
  for (char c : fileName) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  args.push_back("-Command");
  args.push_back(printf_format::sprintf(
      "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; [Console]::OutputEncoding "
      "= $OutputEncoding; & '%s'",
      quoted));
  return args;
}

Error osExecScrivlet(const std::string& fileName, const std::vector<std::string>& env,
                     const std::string& tempDir, std::shared_ptr<Writer> stdoutWriter,
                     std::shared_ptr<Writer> stderrWriter, std::stop_token terminate,
                     std::stop_token kill) {
  auto options = getPowerShellShebangArgs(fileName);
  if (!options.ok()) return options.error();
  auto process = Process::start({"powershell", powerShellArguments(fileName, *options), env,
                                 tempDir, std::move(stdoutWriter), std::move(stderrWriter)});
  if (!process.ok()) {
    logf("    Failed starting the script: %s", process.error().message());
    return process.error();
  }
  logf("    Started %s pid=%d", "powershell", (*process)->pid());
  Process& p = **process;
  // Both callbacks are gone before the process is: they never reach a destroyed one.
  std::stop_callback onTerminate(terminate, [&p] { (void)p.terminate(); });  // kill follows
  std::stop_callback onKill(kill, [&p] { (void)p.kill(); });  // a group already gone is fine
  Error result = p.wait();
  // What the script started and left behind in its group goes with it when the agent stops.
  if (terminate.stop_requested()) (void)p.kill();  // a group already gone is fine
  return result;  // dropping the process gives its output the drain limit
}

std::map<std::string, std::string> makeBaseEnv(const std::vector<std::string>& environment) {
  std::map<std::string, std::string> env;
  logLine("Base environment:");
  for (const std::string& entry : environment) {
    size_t eq = entry.find('=');
    // Without a '=' the whole entry is the name and the value is empty.
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (name == "http_proxy") {
      if (value.empty()) continue;
      if (!startsWith(value, "http")) value = "http://" + value;
      env["http_proxy"] = value;
      env["https_proxy"] = value;
      logf("    http_proxy, https_proxy=%s", replacePassword(value));
    } else if (name == "no_proxy") {
      if (value.empty()) continue;
      env[name] = value;
      logf("    no_proxy=%s", value);
    } else if (name == "https_proxy") {
      // Start-up exports the proxy under this name beside http_proxy, which gives it above.
      if (value.empty() || env.count(name)) continue;
      env[name] = value;
      logf("    https_proxy=%s", replacePassword(value));
    } else if (name == "client_secret") {
      continue;  // scripts never see the agent's OAuth secret
    } else {
      env[name] = value;
      logf("    %s=%s", name, value);
    }
  }
  return env;
}

const std::map<std::string, std::string>& osGetBaseEnv() {
  // Initialised once even when several threads call first; later changes to the process
  // environment do not show up here.
  static const std::map<std::string, std::string> env = makeBaseEnv(processEnvironment());
  return env;
}

}  // namespace wdl::os
