/*
 * Turns owner-membership JSON text into a NodeAuthorityConfig and back. Parsing runs the strict
 * JSON reader, then decode takes the four fields by position, turns the hex org and certificate
 * into values, and turns any failure into text through the error's detail against the source.
 */
#include "src/adapter/qel/identity/node_authority_config.hpp"

#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/json/strict_json.hpp"
#include "wire/src/hex.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace qel::identity {
namespace {

// decode reads f[0]..f[3] in this order and tests only f[3] for null, so verification_skew_secs is
// the one key that may be left out.
constexpr std::array<std::string_view, 4> kFields = {"version", "owner_org", "owner_cert", "verification_skew_secs"};

Result<NodeAuthorityConfig, json::DecodeError> decode(const json::Value& v) {
  auto fields = json::struct_fields(v, "NodeAuthorityConfig", kFields, 3);
  if (!fields) return fields.error();
  const auto& f = *fields;
  NodeAuthorityConfig out;
  auto version = json::read_u32(*f[0]);
  if (!version) return version.error();
  out.version = *version;

  auto org_text = json::read_string(*f[1]);
  if (!org_text) return org_text.error();
  auto org = deserialize_org_id_hex(*org_text);
  // The hex or wire error string is paired with the field's offset so that detail(text) can report
  // where in the file the bad value lies.
  if (!org) return json::DecodeError{org.error(), f[1]->offset};
  out.owner_org = *org;

  auto cert_text = json::read_string(*f[2]);
  if (!cert_text) return cert_text.error();
  auto cert = deserialize_owner_cert(*cert_text);
  if (!cert) return json::DecodeError{cert.error(), f[2]->offset};
  out.owner_cert = *cert;

  if (f[3] != nullptr) {
    auto skew = json::read_u64(*f[3]);
    if (!skew) return skew.error();
    out.verification_skew_secs = *skew;
  }
  return out;
}

}  // namespace

Result<NodeAuthorityConfig, std::string> parse_node_authority_config(std::string_view text) {
  auto tree = json::parse_strict_json(text);
  if (!tree) return tree.error().detail(text);
  auto decoded = decode(*tree);
  if (!decoded) return decoded.error().detail(text);
  return *decoded;
}

std::string serialize_node_authority_config(const NodeAuthorityConfig& config) {
  nlohmann::ordered_json doc;
  doc["version"] = config.version;
  doc["owner_org"] = wire::hex_encode(config.owner_org);
  doc["owner_cert"] = wire::hex_encode(config.owner_cert.encode());
  doc["verification_skew_secs"] = config.verification_skew_secs;
  // ordered_json keeps insertion order, so the keys come out in the same order as kFields; the
  // text is indented by two and ends with a newline.
  return doc.dump(2) + "\n";
}

}  // namespace qel::identity
