/*
 * Reads, writes and checks a ticket as separate steps: one that reads without error may still fail
 * the value check, so a caller has to run both before relying on it.
 */
#include "terminal/context_request_ownership.h"

#include "core/record.h"
#include "terminal/context_records_detail.h"

namespace terminal::context_request_ownership {

core::Result<ReviewTicket> ReviewTicket::read(const core::json::Value& value) {
  core::record::Reader r(value, "struct ReviewTicket", {"review_id", "generation"});
  ReviewTicket t{.review_id = r.string("review_id"), .generation = r.u64("generation")};
  return r.finish(std::move(t));
}

core::json::Value ReviewTicket::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["review_id"] = review_id;
  v["generation"] = generation;
  return v;
}

core::Status ReviewTicket::validate(const ReviewTicket& t) {
  // A default ticket is refused here, since its generation of 0 is below 1.
  if (!context_detail::lower_hex_digest(t.review_id) || t.generation < 1 ||
      t.generation > context_diagnosis_runtime::kMaxGeneration)
    return core::fail(std::string(kTicketInvalid));
  return {};
}

}  // namespace terminal::context_request_ownership
