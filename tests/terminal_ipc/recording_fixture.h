// Test fixture for the recording commands: a private application-data folder, a workspace key
// in a credential store, recordings written by the real writer, an application handle with a
// real runtime and scripted dialogs, and the account generation the commands compare with.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "platform/application_handle.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_keys.h"
#include "terminal/capture/capture_support.h"
#include "terminal_ipc/recordings.h"

namespace recording_test {

using terminal::ipc::Json;

inline constexpr std::string_view kDevice = "3a1c7e52-0d4b-4f6e-8a9b-1c2d3e4f5a6b";

class RecordingFixture : public ::testing::Test {
 public:
  RecordingFixture() {
    const auto wrap = capture_test::binding();
    binding = terminal::Binding{.origin = wrap.origin,
                                .tenant_id = wrap.tenant_id,
                                .workspace_id = wrap.workspace_id,
                                .owner_id = wrap.owner_id,
                                .device_id = std::string(kDevice),
                                .session_id = wrap.session_id,
                                .generation = 3};
    generation->store(3);
    auto services = std::make_shared<platform::ApplicationServices>();
    services->identifier = "quillspan.test.recordings." + std::to_string(::getpid());
    services->data_folder = [this]() -> core::Result<std::filesystem::path> {
      if (!data_available) return core::fail("no data folder");
      return std::filesystem::path(data.path());
    };
    services->dialogs = dialogs;
    services->runtime = [this]() -> core::Runtime& { return runtime; };
    app = platform::ApplicationHandle(services);
  }

  terminal::ipc::RecordingEnv env() {
    return {.app = app, .generation = generation, .store = key_store};
  }
  // The read authority: the binding (made under the generation it carries) and the offline
  // flag; counts its calls.
  terminal::ipc::AuthorityCheck authority(bool flag = false) {
    return [this, flag]() -> core::Result<terminal::ipc::Authorised> {
      ++authority_calls;
      if (authority_error) return core::fail(*authority_error);
      return terminal::ipc::Authorised{binding, flag};
    };
  }

  std::string account() const { return terminal::capture_keys::account(binding).value(); }
  std::string folder() const { return terminal::ipc::recordings_folder(data.path(), account()); }
  std::string keys() const { return terminal::ipc::key_folder(data.path()); }
  // Creates the workspace key (before any recording exists, as the capture start does).
  core::SecretBytes make_key() {
    auto key =
        terminal::capture_keys::load_workspace_key(app.application_identifier(), binding, keys(),
                                                   terminal::capture_keys::Create::yes, *key_store);
    EXPECT_TRUE(key) << key.error();
    return key ? std::move(*key) : core::SecretBytes{};
  }
  bool has_key() {
    return terminal::capture_keys::load_workspace_key(app.application_identifier(), binding, keys(),
                                                      terminal::capture_keys::Create::no,
                                                      *key_store)
        .has_value();
  }
  // The binding a recording of the caller's scope carries.
  capture_test::WrapBinding wrap(std::string_view recording,
                                 std::string_view session = capture_test::kSession) const {
    return {.version = 1,
            .origin = binding.origin,
            .owner_id = binding.owner_id,
            .tenant_id = binding.tenant_id,
            .workspace_id = binding.workspace_id,
            .session_id = std::string(session),
            .recording_id = std::string(recording)};
  }
  // A recording of the caller's scope written by the real writer.
  std::string record(const core::SecretBytes& key, std::string_view recording,
                     const std::vector<capture_test::Event>& events,
                     std::string_view session = capture_test::kSession) {
    EXPECT_TRUE(terminal::capture_keys::ensure_private_directory(folder()));
    return capture_test::write_recording(folder(), wrap(recording, session), key, events);
  }

  test_support::TempDir data;
  bool data_available = true;
  platform::MemoryCredentialStore store;
  platform::CredentialStore* key_store = &store;  // where the workspace keys are kept
  std::shared_ptr<platform::ScriptedDialogs> dialogs =
      std::make_shared<platform::ScriptedDialogs>();
  core::Runtime runtime{core::RuntimeOptions{.workers = 2, .name = "recording-test"}};
  platform::ApplicationHandle app;
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  terminal::Binding binding;
  int authority_calls = 0;
  std::optional<std::string> authority_error;
};

}  // namespace recording_test
