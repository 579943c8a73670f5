#include "agent/enroll.h"

#include "base/credentials.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/settings.h"
#include "enroll/safeguards.h"
#include "mw/mw.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/quote.h"
#include "platform/signals.h"
#include "session/capabilities.h"

namespace vorna::agent {

base::MaybeError Enroll(Client& c, const base::Context& ctx) {
  base::Json body = base::Json::object();
  body["hostname"] = c.Hostname;
  const base::Context limited = ctx.withTimeout(std::chrono::seconds(30));
  net::Request req{.method = "POST",
                   .url = c.ServerURL + "/agent/enroll",
                   .body = base::encodeJson(body),
                   .timeout = std::chrono::seconds(30),
                   .maxBody = mw::kMaxEnrollAnswer};
  if (!c.EnrollToken.empty()) req.headers.emplace_back("X-Vorna-Enroll-Token", c.EnrollToken);
  auto resp = c.http->Do(limited, req);
  if (!resp) return resp.error();
  if (resp->status == 401) {
    return base::Error("enroll: unauthorized (missing or invalid enroll token)");
  }
  if (resp->status != 201) return base::Error("enroll: " + std::to_string(resp->status));
  if (auto err = mw::expectWhole("enroll", *resp, mw::kMaxEnrollAnswer)) return err;
  auto decoded = mw::decodeEnrollResp(resp->body);
  if (!decoded) return decoded.error();
  const EnrollResp& r = *decoded;
  // An acceptance without credentials would be saved as an enrolled agent that cannot poll.
  if (r.AgentID.empty() || r.Token.empty()) {
    return base::Error("enroll: response without agentId or token");
  }
  c.AgentID = r.AgentID;
  c.Token = r.Token;
  if (!r.Secret.empty()) c.Secret = r.Secret;
  postCapabilities(c, limited);
  return std::nullopt;
}

namespace {

// The option naming the configuration this enrollment saved (-config, else -dir, as given),
// quoted for the system's shell, for the commands suggested after it; empty when neither was
// given and the default place serves both.
std::string configOption(const config::cliOpts& opts) {
  auto quoted = [](std::string_view arg) {
    return platform::hostOS() == "windows" ? platform::quoteWindowsArgument(arg)
                                           : platform::quotePosixShellArgument(arg);
  };
  if (!opts.ConfigPath.empty()) return " -config " + quoted(opts.ConfigPath);
  if (!opts.Dir.empty()) return " -dir " + quoted(opts.Dir);
  return "";
}

}  // namespace

int doEnrollWith(const base::Context& ctx, const config::cliOpts& opts, base::Io& io,
                 bool suggestNext) {
  auto merged = config::loadMerged(opts, io.err);
  if (merged.untrusted) return 1;
  if (int code = enroll::confirmReplace(io, merged.path, opts.Yes); code != 0) return code;
  if (int code = enroll::confirmMultiHost(io, opts.AllowMulti, merged.file); code != 0) {
    return code;
  }
  auto client = clientFrom({.once = true}, merged.file);
  client->errOut = &io.err;
  client->EnrollToken =
      base::firstNonBlank({platform::getEnv("VORNA_ENROLL_TOKEN"), opts.EnrollToken});
  if (auto err = Enroll(*client, ctx)) {
    io.err << "enroll failed: " << client->mask(err->message()) << "\n";
    return 1;
  }
  config::File save = merged.file;
  save.Server = client->ServerURL;
  save.Hostname = client->Hostname;
  save.AgentID = client->AgentID;
  save.Token = client->Token;
  save.Secret = client->Secret;
  if (auto written = config::SavePath(merged.path, save); !written) {
    io.err << "config save: " << written.error().message() << " (credentials not persisted to "
           << merged.path << ")\n";
  } else {
    io.err << "wrote " << *written << "\n";
  }
  io.out << "agent_id=" << client->AgentID << " token=" << base::maskToken(client->Token)
         << " secret=" << base::maskSecret(client->Secret) << "\n";
  if (!suggestNext) return 0;
  const std::string where = configOption(opts);
  io.err << "next: vorna-agent install" << where << "   # copy binary and start the service\n"
         << "  or: vorna-agent run" << where << "       # foreground (debug)\n";
  return 0;
}

int doEnroll(const config::cliOpts& opts, base::Io& io, bool suggestNext) {
  platform::SignalCancel signals(base::Context::background());
  return doEnrollWith(signals.context(), opts, io, suggestNext);
}

}  // namespace vorna::agent
