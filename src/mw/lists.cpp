#include "mw/lists.h"

#include "base/strings.h"
#include "mw/mw.h"
#include "net/http.h"

namespace vorna::mw {

namespace {

// The lists are short (at most 50 rows of a few ids each).
constexpr std::size_t kMaxListAnswer = 1 << 20;

// Decodes each row's string fields into a record; a field of the wrong type fails the list.
template <class T>
base::Result<std::vector<T>> decodeRows(
    const std::vector<base::JsonMap>& rows,
    std::initializer_list<std::pair<const char*, std::string T::*>> fields) {
  std::vector<T> out;
  for (const auto& row : rows) {
    T record{};
    for (const auto& [key, member] : fields) {
      if (auto err = base::readField(row, key, record.*member)) return base::fail(*err);
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

base::Result<std::vector<base::JsonMap>> fetchList(std::string_view server, std::string_view path,
                                                   std::string_view route) {
  if (base::isBlank(server)) return base::fail("no server");
  // Through the agent's own client: the connection stays open for the polls that follow (at
  // start-up, the first job poll goes out on it without a new handshake).
  auto resp = net::Client::shared()->Do(base::Context::background(),
                                        net::Request{.method = "GET",
                                                     .url = trimBase(server) + std::string(path),
                                                     .headers = {{"Accept", "application/json"}},
                                                     .timeout = std::chrono::seconds(3),
                                                     .maxBody = kMaxListAnswer});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) {
    return base::fail("GET " + std::string(route) + ": " + std::to_string(resp->status));
  }
  if (auto err = expectWhole("GET " + std::string(route), *resp, kMaxListAnswer)) {
    return base::fail(*err);
  }
  return decodeList(resp->body);
}

base::Result<std::vector<base::JsonMap>> decodeList(std::string_view body) {
  std::vector<base::JsonMap> rows;
  if (auto err = base::readRows(body, {}, [&rows](base::JsonMap& row) {
        rows.push_back(std::move(row));
        return base::MaybeError();
      })) {
    return base::fail(*err);
  }
  return rows;
}

base::Result<std::vector<listedAgent>> listAgents(std::string_view server) {
  auto rows = fetchList(server, "/agents", "/agents");
  if (!rows) return base::fail(rows.error());
  return decodeAgents(*rows);
}

base::Result<std::vector<listedAgent>> decodeAgents(const std::vector<base::JsonMap>& rows) {
  return decodeRows<listedAgent>(rows, {{"id", &listedAgent::ID},
                                        {"hostname", &listedAgent::Hostname},
                                        {"identity", &listedAgent::Identity}});
}

base::Result<std::vector<pendingExec>> fetchPending(std::string_view server) {
  auto rows = fetchList(server, "/executions?status=enqueued&limit=50", "/executions");
  if (!rows) return base::fail(rows.error());
  return decodePending(*rows);
}

base::Result<std::vector<pendingExec>> decodePending(const std::vector<base::JsonMap>& rows) {
  return decodeRows<pendingExec>(rows, {{"id", &pendingExec::ID},
                                        {"planId", &pendingExec::PlanID},
                                        {"host", &pendingExec::Host},
                                        {"status", &pendingExec::Status}});
}

}  // namespace vorna::mw
