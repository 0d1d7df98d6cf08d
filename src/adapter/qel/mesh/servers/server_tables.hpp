#pragma once
// What the identity and admission servers take of the node when they are built: the groups they
// read and write (sessions, identity bindings and challenges, organisation routing, the request
// tables, subnets), the node's shutdown signal and the membership settings. A value of shared
// handles; a copy shares the tables.

#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/servers/request_tables.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"

namespace qel::mesh {

struct NodeTables;

struct ServerTables {
  const Clock* clock = nullptr;
  SessionTables sessions;
  identity::IdentityTables identity;
  OrgRoutingTables org_routing;
  RequestTables requests;
  subnet::SubnetTables subnets;
  runtime::ShutdownSignal shutdown;  // once set, admission requests are dropped
  MembershipSettings settings;

  static ServerTables of(const NodeTables& tables);
};

}  // namespace qel::mesh
