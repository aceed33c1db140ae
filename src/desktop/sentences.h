// The user-facing sentences of the hosted-service client that more than one module returns.
// Each is shown to the user unchanged, so each is kept byte for byte.
#pragma once

#include <string_view>

namespace desktop_api::sentences {

// Session cookie and saved sign-in.
inline constexpr std::string_view kSavedSignInUnavailable = "Saved sign-in is unavailable.";
inline constexpr std::string_view kSessionUnavailable = "The desktop session is unavailable.";
inline constexpr std::string_view kSessionStoreUnavailable =
    "The desktop session store is unavailable.";
inline constexpr std::string_view kUnlockToRestore =
    "Unlock your system credential store to restore sign-in.";
inline constexpr std::string_view kSavedSignInInvalid = "Saved sign-in is invalid.";
inline constexpr std::string_view kUnableToSave =
    "Signed in, but unable to save your session in the system credential store.";
inline constexpr std::string_view kUnableToClear =
    "Unable to clear saved sign-in. Unlock your system credential store and sign out again.";
inline constexpr std::string_view kOidcAccountChanged =
    "Organization sign-in account changed. Start again.";
inline constexpr std::string_view kSignInBeforeDownload =
    "Sign in before downloading a project source.";
inline constexpr std::string_view kOfflineNeedsSession =
    "Offline recording access requires the signed-in local session.";
inline constexpr std::string_view kLocalAuthorityUnavailable =
    "Local recording authority unavailable.";
inline constexpr std::string_view kNoLocalAuthority =
    "No prior verified local recording authority for this session.";
inline constexpr std::string_view kOfflineScopeMismatch =
    "Offline recording scope mismatch or signed-in session changed.";
inline constexpr std::string_view kTerminalAccountChanged = "Terminal account session changed.";

// URL and route checks.
inline constexpr std::string_view kUrlInvalid = "The desktop API URL is invalid.";
inline constexpr std::string_view kOnlyApiRoutes = "The desktop bridge only permits API routes.";
inline constexpr std::string_view kInvalidApiPath = "Invalid API path.";
inline constexpr std::string_view kSignInOwnedByNative =
    "Organization sign-in is owned by the native process.";
inline constexpr std::string_view kOriginNotAllowed = "The desktop API origin is not allowed.";
inline constexpr std::string_view kOidcOriginInvalid = "Organization sign-in API origin invalid.";
inline constexpr std::string_view kLocalAnalysisOwned =
    "Original local analysis is owned by the native broker.";
inline constexpr std::string_view kInvalidConsentRequest =
    "Invalid native provider consent metadata request.";
inline constexpr std::string_view kInvalidPolicyRequest =
    "Invalid native provider policy metadata request.";
inline constexpr std::string_view kRunbookAuditCapacity =
    "Runbook audit response capacity exceeded.";
inline constexpr std::string_view kRunbookAuditInvalid = "Runbook audit response invalid.";
inline constexpr std::string_view kOidcResponseInvalid = "Organization sign-in response invalid.";

// The request executor.
inline constexpr std::string_view kMethodInvalid = "The desktop API request method is invalid.";
inline constexpr std::string_view kHeaderInvalid =
    "The desktop API request contains an invalid header.";
inline constexpr std::string_view kUploadTypeInvalid =
    "The desktop upload content type is invalid.";
inline constexpr std::string_view kChangedDuringLogout = "Account session changed during logout.";
inline constexpr std::string_view kChangedDuringRequest =
    "Account session changed during this request.";
inline constexpr std::string_view kChangedDuringSignIn = "Account session changed during sign-in.";
inline constexpr std::string_view kUnableToReach = "Unable to reach the API: ";
inline constexpr std::string_view kUnableToRead = "Unable to read the API response: ";
inline constexpr std::string_view kExceedsMemoryLimit =
    "Terminal metadata response exceeds memory limit.";
inline constexpr std::string_view kInvalidMetadataResponse = "Invalid terminal metadata response.";

// Terminal JSON helpers and the checked calls.
inline constexpr std::string_view kMetadataLimitInvalid = "Terminal metadata limit invalid.";
inline constexpr std::string_view kInvalidMetadataRoute = "Invalid terminal metadata route.";
inline constexpr std::string_view kInvalidAuditArchive = "Invalid audit archive request.";
inline constexpr std::string_view kInvalidAuditExport = "Invalid audit export request.";
inline constexpr std::string_view kInvalidCommandProof = "Invalid native command proof request.";

}  // namespace desktop_api::sentences
