// The agent's side of capabilities: the overlay merge with its log lines and the capability
// report.
#pragma once

#include <string>

#include "cap/cap.h"
#include "session/client.h"

namespace vorna::agent {

// Applies the overlay at path to snap. An unreadable overlay logs "caps overlay read: %v", one
// that is not a JSON object logs "caps overlay json: %v"; both leave snap as discovered.
cap::Capabilities mergeCapabilities(Client& c, const std::string& path, cap::Capabilities snap);

// A fresh snapshot through the client's overlay.
cap::Capabilities currentCapabilities(Client& c);

// Posts the capability report; silent on every failure.
void postCapabilities(Client& c, const base::Context& ctx);

}  // namespace vorna::agent
