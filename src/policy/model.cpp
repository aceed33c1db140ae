#include "policy/model.h"

#include "core/record.h"

namespace orvex_terminal_policy::model {

core::Result<Scope> Scope::read(const Value& value) {
  core::record::Reader r(value, "struct Scope", {"tenant_id", "workspace_id"});
  Scope scope{.tenant_id = r.string("tenant_id"), .workspace_id = r.string("workspace_id")};
  return r.finish(std::move(scope));
}

Value Scope::to_json() const {
  Value out = Value::object();
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  return out;
}

core::Result<Envelope> Envelope::read(const Value& value) {
  core::record::Reader r(value, "struct Envelope", {"key_id", "payload", "signature"});
  Envelope envelope{.key_id = r.string("key_id"),
                    .payload = r.string("payload"),
                    .signature = r.string("signature")};
  return r.finish(std::move(envelope));
}

core::Result<Envelope> Envelope::parse(std::string_view text) {
  return core::record::from_text(text, Envelope::read);
}

Value Envelope::to_json() const {
  Value out = Value::object();
  out["key_id"] = key_id;
  out["payload"] = payload;
  out["signature"] = signature;
  return out;
}

}  // namespace orvex_terminal_policy::model
