#include "crypto/reconcile.hpp"

#include <shared_mutex>

namespace kalvoro::crypto {
namespace {

// Texts from the key service reach the log with their control characters escaped, so a peer
// cannot forge extra lines.
std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void ReconcileLoop::pass() {
  std::lock_guard guard(running_);
  auto state = parts_.state ? parts_.state() : nullptr;
  bool ready = false;
  if (state) {
    std::shared_lock lock(*state->lock);
    ready = state->master_key.has_value() && state->device_secret.has_value();
  }
  if (!ready) {
    last_failure_.reset();
    return;
  }
  if (!published_ && parts_.publish_identity) {
    // A failed publication is tried again on the next pass and never reported.
    if (parts_.publish_identity(*state)) published_ = true;
  }
  auto enrolled = parts_.enroll ? parts_.enroll(*state) : Result<EnrollResult>(EnrollResult{});
  if (enrolled) {
    last_failure_.reset();
    // A device whose key changed gets nothing until its new key is confirmed; say so once per change
    // of the held set.
    if (enrolled->held != last_held_) {
      if (!enrolled->held.empty()) {
        err_ << "[crypto-reconcile] holding back " << enrolled->held.size()
             << " device(s) whose key changed until the new key is confirmed:";
        for (const auto& h : enrolled->held) err_ << " " << printable(h);
        err_ << std::endl;
      }
      last_held_ = enrolled->held;
    }
    if (enrolled->envelopes_published > 0) {
      out_ << "[crypto-reconcile] delivered " << enrolled->envelopes_published << " key envelope(s) to peer devices"
           << std::endl;
    }
    return;
  }
  if (last_failure_ == enrolled.error()) return;
  err_ << "[crypto-reconcile] delivery failed, retrying every " << kReconcilePauseSeconds
       << "s: " << printable(enrolled.error()) << std::endl;
  last_failure_ = enrolled.error();
}

}  // namespace kalvoro::crypto
