// vorna-devmw: runs the development middleware, or talks to a running one through its admin
// routes.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/credentials.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "devmw/pack.h"
#include "devmw/server.h"
#include "mw/mw.h"
#include "net/http.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace {

using namespace vorna;
using Args = std::vector<std::string>;

constexpr std::string_view kDefaultServer = "http://127.0.0.1:3100";

// Parses the options; 0 to go on, otherwise the exit code to end with.
int parse(base::FlagSet& fs, const Args& args) {
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return base::is(rest.error(), base::errHelp()) ? 0 : 2;
  if (!rest->empty()) {
    std::cerr << "unexpected argument: " << rest->front() << "\n";
    fs.printUsage(std::cerr);
    return 2;
  }
  return -1;
}

// One admin request; the reply body on 200, otherwise a message on standard error.
std::optional<std::string> admin(const std::string& server, const std::string& method,
                                 const std::string& path, std::optional<std::string> body = {},
                                 const std::string& contentType = "application/json") {
  net::Request req{.method = method,
                   .url = mw::trimBase(base::trimSpace(server)) + path,
                   .body = std::move(body),
                   .timeout = std::chrono::seconds(30)};
  if (req.body) req.headers.emplace_back("Content-Type", contentType);
  auto resp = net::Client::plain()->Do(base::Context::background(), req);
  if (!resp) {
    std::cerr << resp.error().message() << "\n";
    return std::nullopt;
  }
  if (resp->status != 200) {
    std::cerr << method << " " << path << ": " << resp->status << " " << devmw::shown(resp->body)
              << "\n";
    return std::nullopt;
  }
  return resp->body;
}

int cmdServe(const Args& args) {
  base::FlagSet fs("serve");
  std::string port = "3100", id, token, secret, hostname, enrollToken, plans;
  fs.stringVar(&port, "port", "port on 127.0.0.1 (0 picks a free one)");
  fs.stringVar(&plans, "plans",
               "serve plan archives packed from this directory's subdirectories, one per plan id");
  fs.stringVar(&id, "agent-id", "pre-register an agent with this id");
  fs.stringVar(&token, "token", "token of the pre-registered agent (generated when empty)");
  fs.stringVar(&secret, "secret", "HMAC secret of the pre-registered agent (generated when empty)");
  fs.stringVar(&hostname, "hostname", "host name of the pre-registered agent");
  fs.stringVar(&enrollToken, "enroll-token",
               "enrollments must carry this token (any enrollment is accepted when empty)");
  if (int code = parse(fs, args); code >= 0) return code;
  int portNum = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (ec != std::errc() || end != port.data() + port.size() || portNum < 0 || portNum > 65535) {
    std::cerr << "invalid -port " << port << "\n";
    return 2;
  }

  devmw::Server server;
  server.setEnrollToken(enrollToken);
  if (!plans.empty()) {
    auto dir = platform::absPath(plans);
    if (!dir) {
      std::cerr << "-plans: " << dir.error().message() << "\n";
      return 2;
    }
    server.servePlansFrom(*dir);
  }
  if (!id.empty() || !token.empty() || !secret.empty()) {
    auto c = server.addAgent(hostname, devmw::AgentCreds{id, token, secret, hostname, ""});
    // Credentials stay masked here; the admin route hands them out in full.
    std::cerr << "agent " << c.id << " registered (token " << base::maskToken(c.token)
              << ", secret " << base::maskSecret(c.secret) << ", hostname " << c.hostname << ")\n";
  }
  if (auto err = server.start("127.0.0.1", portNum)) {
    std::cerr << err->message() << "\n";
    return 1;
  }
  std::cerr << "devmw listening on " << server.baseUrl()
            << (enrollToken.empty() ? "" : " (enrollment requires the enroll token)") << std::endl;
  platform::SignalCancel signals(base::Context::background());
  while (base::sleepFor(signals.context(), std::chrono::hours(1))) {
  }
  server.stop();
  return 0;
}

int cmdAgent(const Args& args) {
  base::FlagSet fs("agent");
  std::string server(kDefaultServer), id, token, secret, hostname;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&id, "agent-id", "agent id (generated when empty)");
  fs.stringVar(&token, "token", "agent token (generated when empty)");
  fs.stringVar(&secret, "secret", "HMAC secret (generated when empty)");
  fs.stringVar(&hostname, "hostname", "host name of the agent");
  if (int code = parse(fs, args); code >= 0) return code;
  base::Json req{{"hostname", hostname}, {"agentId", id}, {"token", token}, {"secret", secret}};
  auto body = admin(server, "POST", "/admin/agents", base::encodeJson(req));
  if (!body) return 1;
  std::cout << *body << "\n";
  return 0;
}

int cmdEnqueue(const Args& args) {
  base::FlagSet fs("enqueue");
  std::string server(kDefaultServer), agent, jobText, steps, plan, version, commit, entrypoint,
      kind;
  bool nosign = false, repo = false;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&agent, "agent", "agent id");
  fs.stringVar(&jobText, "job", "job as a JSON object");
  fs.stringVar(&steps, "steps", "command lines separated by \";;\"");
  fs.stringVar(&plan, "plan", "plan id");
  fs.stringVar(&version, "version", "plan version");
  fs.stringVar(&commit, "commit", "repository commit");
  fs.boolVar(&repo, "repo", "run the workflow of the plan's repository archive (planRepo)");
  fs.stringVar(&entrypoint, "entrypoint", "orchestrator entrypoint (runtime.entrypoint)");
  fs.stringVar(&kind, "kind", "job kind (\"diagnostic\" runs the diagnose-only phases)");
  fs.boolVar(&nosign, "nosign", "leave the job unsigned");
  if (int code = parse(fs, args); code >= 0) return code;
  if (agent.empty()) {
    std::cerr << "-agent required\n";
    return 2;
  }
  base::Json job = base::Json::object();
  if (!jobText.empty()) {
    // Passed on with its keys in the order given.
    auto parsed = base::parseOrderedObject(jobText);
    if (!parsed) {
      std::cerr << "-job: " << parsed.error().message() << "\n";
      return 2;
    }
    job = std::move(*parsed);
  }
  if (!steps.empty()) {
    base::Json list = base::Json::array();
    std::string_view rest = steps;
    while (true) {
      auto sep = rest.find(";;");
      list.push_back(std::string(rest.substr(0, sep)));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 2);
    }
    job["steps"] = std::move(list);
  }
  if (!plan.empty()) job["planId"] = plan;
  if (!version.empty()) job["planVersion"] = version;
  if (!commit.empty()) job["repositoryCommit"] = commit;
  if (repo) job["planRepo"] = true;
  if (!entrypoint.empty()) job["runtime"] = base::Json{{"entrypoint", entrypoint}};
  if (!kind.empty()) job["kind"] = kind;
  base::Json req{{"agentId", agent}, {"job", std::move(job)}, {"sign", !nosign}};
  auto body = admin(server, "POST", "/admin/jobs", base::encodeJson(req));
  if (!body) return 1;
  auto reply = base::parseObject(*body);
  std::string eid;
  if (!reply || base::readField(*reply, "executionId", eid)) {
    std::cerr << "enqueue: unexpected reply " << devmw::shown(*body) << "\n";
    return 1;
  }
  std::cout << eid << "\n";
  return 0;
}

int cmdArchive(const Args& args) {
  base::FlagSet fs("archive");
  std::string server(kDefaultServer), plan, dir;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&plan, "plan", "plan id the archive is served for");
  fs.stringVar(&dir, "dir", "the plan's repository tree (vorna.yaml at its root)");
  if (int code = parse(fs, args); code >= 0) return code;
  if (plan.empty() || dir.empty()) {
    std::cerr << "-plan and -dir required\n";
    return 2;
  }
  auto packed = devmw::packDirectory(dir);
  if (!packed) {
    std::cerr << packed.error().message() << "\n";
    return 1;
  }
  const auto size = packed->size();
  if (!admin(server, "PUT", "/admin/archives/" + mw::queryEscape(plan), std::move(*packed),
             "application/gzip")) {
    return 1;
  }
  std::cerr << "archive for plan " << plan << ": " << size << " bytes\n";
  return 0;
}

// Prints the admin list at path, one JSON document a line.
int printList(const Args& args, const std::string& name, const std::string& path) {
  base::FlagSet fs(name);
  std::string server(kDefaultServer);
  fs.stringVar(&server, "server", "middleware base URL");
  if (int code = parse(fs, args); code >= 0) return code;
  auto body = admin(server, "GET", path);
  if (!body) return 1;
  auto list = base::parseOrderedJson(*body);
  if (!list || !list->is_array()) {
    std::cerr << name << ": unexpected reply " << devmw::shown(*body) << "\n";
    return 1;
  }
  for (const auto& doc : *list) std::cout << base::encodeJson(doc) << "\n";
  return 0;
}

// Whether id can stand as one path segment as it is; says why not otherwise.
bool segmentId(const std::string& id, const std::string& option) {
  if (!id.empty() && id.find_first_of("/?#% \t\r\n") == std::string::npos) return true;
  std::cerr << "-" << option
            << " must be a non-empty id without \"/\", \"?\", \"#\", \"%\" or spaces\n";
  return false;
}

int cmdResults(const Args& args) {
  return printList(args, "results", "/admin/results");
}

int cmdCancel(const Args& args) {
  base::FlagSet fs("cancel");
  std::string server(kDefaultServer), eid;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&eid, "execution", "execution id");
  if (int code = parse(fs, args); code >= 0) return code;
  if (!segmentId(eid, "execution")) return 2;
  return admin(server, "POST", "/admin/executions/" + eid + "/cancel", "") ? 0 : 1;
}

int cmdKill(const Args& args) {
  base::FlagSet fs("kill");
  std::string server(kDefaultServer), snapshot;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(
      &snapshot, "json",
      "kill switch as JSON, e.g. {\"global\":false,\"hosts\":[],\"plans\":[],\"rules\":[]}");
  if (int code = parse(fs, args); code >= 0) return code;
  auto parsed = base::parseOrderedJson(snapshot);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "-json must be a JSON object\n";
    return 2;
  }
  return admin(server, "PUT", "/admin/kill", base::encodeJson(*parsed)) ? 0 : 1;
}

int cmdHeartbeats(const Args& args) {
  base::FlagSet fs("heartbeats");
  std::string server(kDefaultServer), agent;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&agent, "agent", "agent id");
  if (int code = parse(fs, args); code >= 0) return code;
  if (agent.empty()) {
    std::cerr << "-agent required\n";
    return 2;
  }
  auto body = admin(server, "GET", "/admin/heartbeats?agent=" + mw::queryEscape(agent));
  if (!body) return 1;
  auto list = base::parseOrderedJson(*body);
  if (!list || !list->is_array()) {
    std::cerr << "heartbeats: unexpected reply " << devmw::shown(*body) << "\n";
    return 1;
  }
  for (const auto& doc : *list) std::cout << base::encodeJson(doc) << "\n";
  return 0;
}

int cmdOffer(const Args& args) {
  base::FlagSet fs("offer");
  std::string server(kDefaultServer), agent, version, os = platform::hostOS(),
                                                      arch = platform::hostArch();
  bool clear = false;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&agent, "agent", "agent id (every agent without an offer of its own when empty)");
  fs.stringVar(&version, "version", "offered version");
  fs.stringVar(&os, "os", "operating system of the offered build");
  fs.stringVar(&arch, "arch", "processor architecture of the offered build");
  fs.boolVar(&clear, "clear", "withdraw the offer instead");
  if (int code = parse(fs, args); code >= 0) return code;
  if (clear == !version.empty()) {
    std::cerr << "give either -version or -clear\n";
    return 2;
  }
  base::Json offer;  // null withdraws
  if (!clear) offer = base::Json{{"version", version}, {"os", os}, {"arch", arch}};
  base::Json req{{"agentId", agent}, {"offer", std::move(offer)}};
  return admin(server, "PUT", "/admin/offer", base::encodeJson(req)) ? 0 : 1;
}

// The texts of a ";;"-separated option as a JSON list.
base::Json splitList(std::string_view text) {
  base::Json list = base::Json::array();
  while (true) {
    auto sep = text.find(";;");
    list.push_back(std::string(text.substr(0, sep)));
    if (sep == std::string_view::npos) return list;
    text.remove_prefix(sep + 2);
  }
}

// Prints the id of a document an admin route added.
int printAddedId(const std::optional<std::string>& body, std::string_view what) {
  if (!body) return 1;
  auto reply = base::parseObject(*body);
  std::string id;
  if (!reply || base::readField(*reply, "id", id)) {
    std::cerr << what << ": unexpected reply " << devmw::shown(*body) << "\n";
    return 1;
  }
  std::cout << id << "\n";
  return 0;
}

// A JSON object option, or the exit code 2 after saying what is wrong with it.
std::optional<base::Json> objectOption(std::string_view name, const std::string& text) {
  auto parsed = base::parseOrderedObject(text);
  if (!parsed) {
    std::cerr << "-" << name << ": " << parsed.error().message() << "\n";
    return std::nullopt;
  }
  return std::move(*parsed);
}

int cmdIncident(const Args& args) {
  base::FlagSet fs("incident");
  std::string server(kDefaultServer), docText, id, alert, host, plan, evidence, diagnostics;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&docText, "json", "the incident as a JSON object (the options below override)");
  fs.stringVar(&id, "id", "incident id (generated when empty)");
  fs.stringVar(&alert, "alert", "alert name (alertName)");
  fs.stringVar(&host, "host", "affected host");
  fs.stringVar(&plan, "plan", "plan already linked to the incident (planId)");
  fs.stringVar(&evidence, "evidence", "the middleware's evidence as a JSON object");
  fs.stringVar(&diagnostics, "diagnostics",
               "evidence.diagnostics: texts separated by \";;\" (the proposer only takes "
               "incidents that have some)");
  if (int code = parse(fs, args); code >= 0) return code;
  base::Json doc = base::Json::object();
  if (!docText.empty()) {
    auto parsed = objectOption("json", docText);
    if (!parsed) return 2;
    doc = std::move(*parsed);
  }
  if (!id.empty()) doc["id"] = id;
  if (!alert.empty()) doc["alertName"] = alert;
  if (!host.empty()) doc["host"] = host;
  if (!plan.empty()) doc["planId"] = plan;
  if (!evidence.empty()) {
    auto parsed = objectOption("evidence", evidence);
    if (!parsed) return 2;
    doc["evidence"] = std::move(*parsed);
  }
  if (!diagnostics.empty()) {
    if (!doc.contains("evidence") || !doc["evidence"].is_object()) {
      doc["evidence"] = base::Json::object();
    }
    doc["evidence"]["diagnostics"] = splitList(diagnostics);
  }
  return printAddedId(admin(server, "POST", "/admin/incidents", base::encodeJson(doc)), "incident");
}

int cmdPlan(const Args& args) {
  base::FlagSet fs("plan");
  std::string server(kDefaultServer), docText, id, title, version, steps, streak;
  bool disabled = false;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&docText, "json", "the plan as a JSON object (the options below override)");
  fs.stringVar(&id, "id", "plan id (generated when empty)");
  fs.stringVar(&title, "title", "plan title");
  fs.stringVar(&version, "version", "plan version");
  fs.stringVar(&steps, "steps", "steps separated by \";;\"");
  fs.stringVar(&streak, "streak", "verified streak (verifiedStreak)");
  fs.boolVar(&disabled, "disabled", "list the plan as disabled (enabled: false)");
  if (int code = parse(fs, args); code >= 0) return code;
  base::Json doc = base::Json::object();
  if (!docText.empty()) {
    auto parsed = objectOption("json", docText);
    if (!parsed) return 2;
    doc = std::move(*parsed);
  }
  if (!id.empty()) doc["id"] = id;
  if (!title.empty()) doc["title"] = title;
  if (!version.empty()) doc["version"] = version;
  if (!steps.empty()) doc["steps"] = splitList(steps);
  if (!streak.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(streak.data(), streak.data() + streak.size(), n);
    if (ec != std::errc() || end != streak.data() + streak.size()) {
      std::cerr << "invalid -streak " << streak << "\n";
      return 2;
    }
    doc["verifiedStreak"] = n;
  }
  if (disabled || !doc.contains("enabled")) doc["enabled"] = !disabled;
  return printAddedId(admin(server, "POST", "/admin/plans", base::encodeJson(doc)), "plan");
}

int cmdChanges(const Args& args) {
  return printList(args, "changes", "/admin/changes");
}

int cmdReject(const Args& args) {
  base::FlagSet fs("reject");
  std::string server(kDefaultServer), change;
  fs.stringVar(&server, "server", "middleware base URL");
  fs.stringVar(&change, "change", "change request id");
  if (int code = parse(fs, args); code >= 0) return code;
  if (!segmentId(change, "change")) return 2;
  return admin(server, "PUT", "/admin/changes/" + change + "/status",
               base::encodeJson(base::Json{{"status", "rejected"}}))
             ? 0
             : 1;
}

struct Command {
  std::string_view name;
  std::function<int(const Args&)> run;
  std::string_view summary;
};

const std::vector<Command> kCommands = {
    {"serve", cmdServe, "run the middleware on 127.0.0.1 until interrupted"},
    {"agent", cmdAgent, "register an agent and print its credentials as JSON"},
    {"enqueue", cmdEnqueue, "queue a job for an agent and print its execution id"},
    {"archive", cmdArchive, "pack a plan's repository tree and serve it as the plan's archive"},
    {"results", cmdResults, "print the received results, one JSON document a line"},
    {"cancel", cmdCancel, "cancel an execution"},
    {"kill", cmdKill, "set the kill switch"},
    {"heartbeats", cmdHeartbeats, "print an agent's heartbeats, one JSON document a line"},
    {"offer", cmdOffer, "offer an update to one agent or to all"},
    {"incident", cmdIncident, "add an incident for the proposer and print its id"},
    {"plan", cmdPlan, "add a plan as GET /plans lists it and print its id"},
    {"changes", cmdChanges, "print the change requests, one JSON document a line"},
    {"reject", cmdReject, "mark a change request rejected"},
};

void usage() {
  std::cerr << "usage: vorna-devmw <command> [options]\n\ncommands:\n";
  for (const auto& c : kCommands) {
    std::cerr << "  " << c.name << std::string(12 - c.name.size(), ' ') << c.summary << "\n";
  }
  std::cerr << "\n\"vorna-devmw <command> -h\" lists a command's options.\n";
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (args.empty()) {
    usage();
    return 2;
  }
  for (const auto& c : kCommands) {
    if (args.front() == c.name) return c.run(Args(args.begin() + 1, args.end()));
  }
  if (args.front() == "help" || args.front() == "-h" || args.front() == "-help" ||
      args.front() == "--help") {
    usage();
    return 0;
  }
  std::cerr << "unknown command " << args.front() << "\n";
  usage();
  return 2;
}
