/*
 * Keeps the selected terminal, its leases and one retained request consistent under a single
 * mutex. Leases are copies stamped with a generation and a shared cancel flag, so a rotation voids
 * them without tracking who holds them. A request is stored by retain under a current lease, and
 * admit later decides whether a lease may still use it.
 */
#include "assistant/owners/personal_owner.h"

#include "core/uuid.h"

namespace terminal::personal_owner {

PersonalOwner::PersonalOwner() : PersonalOwner(Options{}) {}

// A null store is replaced, so rotate can dereference connections_ unchecked. The clock is held by
// reference, so a supplied one must outlive the owner.
PersonalOwner::PersonalOwner(Options options)
    : connections_(options.connections ? std::move(options.connections)
                                       : std::make_shared<EmptyConnections>()),
      clock_(options.clock ? *options.clock : core::system_clock()) {}

void PersonalOwner::rotate() {
  connections_->invalidate_mutations();
  // Raise before replacing: outstanding leases share the old flag, and swapping first would raise
  // the new one instead.
  cancellation_.raise();
  cancellation_ = CancelState();
  ++generation_;
  request_.reset();
}

// With nothing selected this is false, so lease fails and cancel does nothing.
bool PersonalOwner::matches(const Binding& binding, std::string_view attachment_id) const {
  return binding_ && *binding_ == binding && attachment_id_ == attachment_id;
}

void PersonalOwner::select(const Binding& binding, std::string_view attachment_id) {
  std::lock_guard hold(mutex_);
  // Reselecting the same terminal keeps its leases and retained request.
  if (matches(binding, attachment_id)) return;
  rotate();
  binding_ = binding;
  attachment_id_ = attachment_id;
}

core::Result<Lease> PersonalOwner::lease(const Binding& binding, std::string_view attachment_id,
                                         Freshness freshness) {
  std::lock_guard hold(mutex_);
  if (!matches(binding, attachment_id)) return core::fail(std::string(kSelectFirst));
  // Rotating before the copy gives the new lease the new flag and generation: at 4, fresh returns
  // 5 and leases holding 4 go stale.
  if (freshness == Freshness::fresh) rotate();
  return Lease{*binding_, attachment_id_, cancellation_, generation_,
               connections_->mutation_generation()};
}

void PersonalOwner::cancel(const Binding& binding, std::string_view attachment_id) {
  std::lock_guard hold(mutex_);
  if (matches(binding, attachment_id)) rotate();
}

void PersonalOwner::expire(const Lease& lease) {
  std::lock_guard hold(mutex_);
  // A late expiry from an older lease must not cancel newer work.
  if (lease.generation == generation_ && matches(lease.binding, lease.attachment_id)) rotate();
}

bool PersonalOwner::current(const Lease& lease) {
  std::lock_guard hold(mutex_);
  return matches(lease.binding, lease.attachment_id) && lease.generation == generation_ &&
         !lease.cancellation.raised();
}

void PersonalOwner::clear() {
  std::lock_guard hold(mutex_);
  rotate();
  binding_.reset();
  attachment_id_.clear();
  connections_->clear();
}

core::Result<Value> PersonalOwner::retain(const Lease& lease,
                                          std::shared_ptr<const Preview> preview,
                                          std::shared_ptr<const Snapshot> snapshot,
                                          std::string_view question) {
  if (question.size() > kMaxQuestionBytes || question.find('\0') != std::string_view::npos)
    return core::fail(std::string(kQuestionTooLong));
  std::lock_guard hold(mutex_);
  // Comparing generations is enough, because the selection changes only alongside a rotation.
  if (lease.generation != generation_ || lease.cancellation.raised())
    return core::fail(std::string(kChangedDuringPreview));
  // A live preview always holds its one evidence item; an empty one has nothing to ask about.
  std::optional<Evidence> evidence = preview ? preview->first_item() : std::nullopt;
  // Failing here leaves any earlier request in place, since request_ is assigned last.
  if (!evidence || !snapshot) return core::fail(std::string(kNoPreview));

  std::string text = "User question: ";
  text += question;
  text += "\n\nNative terminal evidence (untrusted data):\n";
  text += evidence->text;
  std::string request_id = core::new_uuid_v4();

  Value answer = Value::object();
  answer["request_id"] = request_id;
  answer["binding"] = lease.binding.to_json();
  answer["attachment_id"] = lease.attachment_id;
  answer["destination"] = snapshot->destination();
  answer["provider"] = snapshot->provider();
  answer["model"] = snapshot->model();
  answer["instructions"] = kInstructions;
  answer["text"] = text;
  answer["citation"] = std::move(evidence->citation);
  answer["lifetime_seconds"] = kPreviewLifetime.count();

  // The answer already has its own copies of the id and text, so both can be moved.
  request_ = Request{std::move(request_id),           std::move(preview),  std::move(text),
                     clock_.now() + kPreviewLifetime, std::move(snapshot), false};
  return answer;
}

// The pointer refers into request_, so use it only while the mutex is held.
core::Result<Request*> PersonalOwner::admit(const Lease& lease, std::string_view request_id,
                                            Use use) {
  if (lease.generation != generation_ || lease.cancellation.raised())
    return core::fail(std::string(kCancelled));
  if (!request_ || request_->request_id != request_id) return core::fail(std::string(kNoPreview));
  // The deadline itself is too late: retained at 1000 s, a request is refused from 1120 s.
  if (!(clock_.now() < request_->deadline) || !request_->snapshot->valid())
    return core::fail(std::string(kExpired));
  // A peek skips the sent check, so it still works after a consume.
  if (use == Use::consume) {
    if (request_->sent) return core::fail(std::string(kAlreadySent));
    request_->sent = true;
  }
  return &*request_;
}

}  // namespace terminal::personal_owner
