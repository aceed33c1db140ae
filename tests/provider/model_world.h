// A user's model folder holding one fixture build of the pinned model (manifest, configuration
// blob, model layer), and the pins that accept it, made per test in a private temporary folder.
// With `with_runtime`, a private copy of the stand-in runtime program is the pinned executable.
//
//   ModelWorld world;
//   auto files = platform::private_store(world.models, world.dir / "p", world.pins);
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/sha256.h"
#include "provider/local_runtime/platform.h"
#include "support/temp_dir.h"

namespace test_support {

class ModelWorld {
 public:
  static constexpr const char* kConfig =
      R"({"model_format":"gguf","model_family":"qwen2","model_families":["qwen2"],)"
      R"("rootfs":{"type":"layers","diff_ids":[]},"os":"linux","file_type":"Q4_K_M"})";

  ModelWorld() {
    root = std::filesystem::canonical(dir.path());
    home = root / "home";
    models = home / ".ollama" / "models";
    std::filesystem::create_directories(models / "blobs");
    std::filesystem::create_directories(manifest_path().parent_path());
    config_digest = blob(kConfig);
    layer_digest = blob(std::string("GGUF") + std::string(100'000, 'w'));
    write_manifest(manifest(config_digest, layer_digest));
    pins.manifest_digest = core::sha256_hex(manifest_text);
    pins.registry_host = "registry.ollama.ai";
  }

  // Writes a blob file named after its digest; returns the "sha256:..." digest.
  std::string blob(std::string_view content) {
    const std::string hexdigest = core::sha256_hex(content);
    const auto path = models / "blobs" / ("sha256-" + hexdigest);
    std::filesystem::remove(path);
    write_file(path.string(), content, 0644);
    return "sha256:" + hexdigest;
  }
  std::string manifest(const std::string& config, const std::string& layer,
                       std::string_view layer_type = "application/vnd.ollama.image.model") {
    const auto size = [&](const std::string& digest) {
      return std::to_string(std::filesystem::file_size(models / "blobs" / ("sha256-" + digest.substr(7))));
    };
    return R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
           R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","digest":")" +
           config + R"(","size":)" + size(config) + R"(},"layers":[{"mediaType":")" +
           std::string(layer_type) + R"(","digest":")" + layer + R"(","size":)" + size(layer) +
           "}]}";
  }
  // Replaces the manifest file; `pin` also makes it the pinned one.
  void write_manifest(const std::string& text, bool pin = false) {
    manifest_text = text;
    std::filesystem::remove(manifest_path());
    write_file(manifest_path().string(), text, 0644);
    if (pin) pins.manifest_digest = core::sha256_hex(text);
  }
  std::filesystem::path manifest_path() const {
    return models / "manifests" / "registry.ollama.ai" / "library" / "qwen2.5" / "14b-instruct";
  }
  std::filesystem::path blob_path(const std::string& digest) const {
    return models / "blobs" / ("sha256-" + digest.substr(7));
  }

#ifdef QUILLSPAN_RUNTIME_STANDIN
  // A private copy of the stand-in runtime as the pinned executable; `mode` goes into its
  // ".mode" file.
  void with_runtime(std::string_view mode = "serve") {
    std::filesystem::create_directories(root / "bin");
    ::chmod((root / "bin").c_str(), 0700);
    pins.executable = (root / "bin" / "ollama").string();
    std::filesystem::copy_file(QUILLSPAN_RUNTIME_STANDIN, pins.executable,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(pins.executable.c_str(), 0755);
    write_file(pins.executable + ".mode", mode, 0644);
    pins.executable_digest =
        terminal_provider::local_runtime::platform::digest_file(pins.executable).value();
  }
#endif

  TempDir dir;
  std::filesystem::path root, home, models;
  std::string config_digest, layer_digest, manifest_text;
  terminal_provider::local_runtime::platform::Pins pins;
};

}  // namespace test_support
