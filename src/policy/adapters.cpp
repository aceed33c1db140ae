#include "policy/adapters.h"

#include <algorithm>
#include <array>

#include "core/url.h"
#include "policy/canonical.h"

namespace orvex_terminal_policy::adapters {
namespace {

constexpr std::size_t kMaxArguments = 16;
constexpr std::size_t kMaxArgumentBytes = 256;
constexpr std::uint32_t kMaxTimeoutSeconds = 300;
constexpr std::uint32_t kMaxOutputBytes = 1'048'576;
constexpr std::size_t kMaxRedirects = 4;
constexpr std::uint64_t kMaxLocalModelLifetime = 60;
constexpr std::string_view kCredentialPrefix = "credential:";

// Code points below 32 and from 127 to 159 (C1 controls are C2 80 to C2 9F in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool credential_handle(const std::optional<std::string>& handle) {
  return handle && handle->starts_with(kCredentialPrefix) &&
         identifier(std::string_view(*handle).substr(kCredentialPrefix.size()));
}

bool ends_with_kubectl(std::string_view executable) {
  return executable.size() >= 8 && executable.ends_with("/kubectl");
}

std::expected<std::string_view, Code> kubectl_row(const model::CommandOperation& op) {
  const auto& a = op.adapter;
  const auto& argv = op.argv;
  if (!ends_with_kubectl(a.executable) || !absolute(a.config_path) ||
      a.config_mode != "static-token-no-exec" || !credential_handle(a.credential_handle)) {
    return std::unexpected(code::kUnsupportedCapability);
  }
  if (argv.size() < 4 || argv[0] != "--kubeconfig" || argv[1] != a.config_path ||
      argv[2] != "--server" || argv[3] != op.target.endpoint) {
    return std::unexpected(code::kUnsupportedCapability);
  }
  const std::span<const std::string> rest(argv.begin() + 4, argv.end());
  if (rest.size() == 3 && rest[0] == "get" && rest[1] == "pods" && rest[2] == "--output=json") {
    return risk::kObservational;
  }
  if (rest.size() == 4 && rest[0] == "delete" && rest[1] == "pod" && identifier(rest[2]) &&
      rest[3] == "--wait=false") {
    return risk::kDestructive;
  }
  if (rest.size() == 4 && rest[0] == "rollout" && rest[1] == "restart" &&
      rest[2] == "deployment" && identifier(rest[3])) {
    return op.target.classification == "production" ? risk::kDestructive : risk::kMutating;
  }
  return std::unexpected(code::kUnsupportedCapability);
}

}  // namespace

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool absolute(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find("//") != std::string_view::npos ||
      has_control(text)) {
    return false;
  }
  std::size_t start = 1;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const auto component = text.substr(start, slash - start);
    if (component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool endpoint(std::string_view text) {
  auto url = core::url::Url::parse(text);
  if (!url) return false;
  if (url->has_credentials() || url->query() || url->fragment()) return false;
  if (url->href() != text) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http") return false;
  const auto host = url->hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::expected<std::string_view, Code> command(const model::Authority& authority,
                                              const model::Operation& operation) {
  const auto unsupported = std::unexpected(code::kUnsupportedCapability);
  const auto* op = operation.command();
  if (!op) return unsupported;
  if (!authority.adapter || *authority.adapter != op->adapter) return unsupported;
  const auto* target = std::get_if<model::Target>(&authority.target);
  if (!target || *target != op->target || !target->accepted) return unsupported;
  if (op->target.scope != authority.scope) return unsupported;
  if (!endpoint(op->target.endpoint)) return unsupported;
  if (op->target.classification != "production" && op->target.classification != "development")
    return unsupported;
  const auto& a = op->adapter;
  if (!absolute(a.executable) || !absolute(a.cwd)) return unsupported;
  if (!canonical::is_digest(a.executable_digest) || !canonical::is_digest(a.config_digest))
    return unsupported;
  if (op->timeout_seconds < 1 || op->timeout_seconds > kMaxTimeoutSeconds) return unsupported;
  if (op->output_limit_bytes < 1 || op->output_limit_bytes > kMaxOutputBytes) return unsupported;
  if (op->standard_input.mode != model::Stdin::Mode::closed) return unsupported;
  for (const auto& [name, value] : a.environment) {
    if (name != "LC_ALL" && name != "LANG") return unsupported;
    if (value != "C.UTF-8" && value != "C") return unsupported;
  }
  if (op->argv.size() > kMaxArguments) return unsupported;
  for (const auto& arg : op->argv) {
    if (arg.size() > kMaxArgumentBytes || has_control(arg)) return unsupported;
  }
  if (a.id == kPrintfCapability) {
    if (a.executable == "/usr/bin/printf" && a.config_path.empty() && a.config_mode == "none" &&
        !a.credential_handle && op->argv.size() == 2 && op->argv[0] == "%s") {
      return risk::kObservational;
    }
    return unsupported;
  }
  if (a.id == kKubectlCapability) return kubectl_row(*op);
  return unsupported;
}

std::expected<void, Code> provider(const model::Authority& authority,
                                   const model::Operation& operation, std::uint64_t now) {
  const auto denied = std::unexpected(code::kEgressDenied);
  const auto* op = operation.provider();
  if (!op) return denied;
  if (op->provider_id == kLocalModelProvider) {
    const auto* local = std::get_if<model::LocalTarget>(&authority.target);
    const std::uint64_t lifetime = authority.expires_at > authority.issued_at
                                       ? authority.expires_at - authority.issued_at
                                       : 0;
    constexpr std::string_view kLocalEndpoint = "http://127.0.0.1:11435/v1";
    if (!local || op->model_id != "qwen2.5:14b-instruct" || op->endpoint != kLocalEndpoint ||
        op->upstream != kLocalEndpoint || !op->redirects.empty() ||
        op->classification != "restricted" || local->actor_id != authority.actor_id ||
        local->device_id != authority.device_id || authority.adapter ||
        lifetime > kMaxLocalModelLifetime) {
      return denied;
    }
  } else if (!std::holds_alternative<model::Target>(authority.target)) {
    return denied;
  }
  if (op->fallback) return denied;
  if (!canonical::is_digest(op->redacted_content_digest)) return denied;
  if (op->redirects.size() > kMaxRedirects) return denied;
  if (!endpoint(op->endpoint) || !endpoint(op->upstream)) return denied;
  for (const auto& redirect : op->redirects) {
    if (!endpoint(redirect)) return denied;
  }
  static constexpr std::array<std::string_view, 4> kClassifications{"public", "internal",
                                                                    "restricted", "confidential"};
  if (std::find(kClassifications.begin(), kClassifications.end(), op->classification) ==
      kClassifications.end()) {
    return denied;
  }
  const bool routed = std::any_of(
      authority.providers.begin(), authority.providers.end(), [&](const model::ProviderRule& r) {
        return r.provider_id == op->provider_id && r.model_id == op->model_id &&
               r.endpoint == op->endpoint && r.upstream == op->upstream &&
               r.redirects == op->redirects &&
               std::find(r.classifications.begin(), r.classifications.end(),
                         op->classification) != r.classifications.end();
      });
  if (!routed) return denied;

  const auto consent_required = std::unexpected(code::kConsentRequired);
  const auto& consent = authority.consent;
  if (!consent || consent->expires_at <= now) return consent_required;
  if (consent->redacted_content_digest.size() != 64 ||
      consent->redacted_content_digest != op->redacted_content_digest) {
    return consent_required;
  }
  const auto digest = canonical::digest(operation.to_json());
  if (!digest) return std::unexpected(code::kInvalidInput);
  if (*digest != consent->operation_digest) return consent_required;
  return {};
}

}  // namespace orvex_terminal_policy::adapters
