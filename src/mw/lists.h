// The middleware's lists that need no credentials: the enrolled agents and the waiting
// executions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::mw {

// GET of a list: the base URL without its trailing "/" followed by path, "Accept:
// application/json", a plain client, 3 s and at most 1 MiB read. On status 200 the rows of the
// body (decodeList); a blank server is the error "no server"; any other status is the error
// "GET <route>: <status>".
base::Result<std::vector<base::JsonMap>> fetchList(std::string_view server, std::string_view path,
                                                   std::string_view route);

// The rows of a list answer: a JSON array (null reads as no rows) whose rows are objects or null.
base::Result<std::vector<base::JsonMap>> decodeList(std::string_view body);

struct listedAgent {
  std::string ID;
  std::string Hostname;
  std::string Identity;
};

// The enrolled agents (GET /agents).
base::Result<std::vector<listedAgent>> listAgents(std::string_view server);

// The agents of a list's rows; a field of the wrong type fails the list.
base::Result<std::vector<listedAgent>> decodeAgents(const std::vector<base::JsonMap>& rows);

struct pendingExec {
  std::string ID;
  std::string PlanID;
  std::string Host;
  std::string Status;
};

// The waiting executions (GET /executions?status=enqueued&limit=50).
base::Result<std::vector<pendingExec>> fetchPending(std::string_view server);

// The executions of a list's rows; a field of the wrong type fails the list.
base::Result<std::vector<pendingExec>> decodePending(const std::vector<base::JsonMap>& rows);

}  // namespace vorna::mw
