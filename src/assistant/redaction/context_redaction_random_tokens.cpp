// The general layer's last rule: a bare token of high randomness, for a secret that nothing
// before it names. It decides by the token's characters and the words before it, never by a
// pattern:
//  - a run of 20 characters or more of letters, digits and "+/_.~-", standing alone, with lower
//    case, upper case and digits (all three in one part between separators), changing between
//    them in at least 4 of 10 adjacent pairs, at least 3.5 bits of entropy a character;
//  - not base64 of readable text (in any script) or of compressed data or an image, not an SSH
//    key blob, a digest with its algorithm's name, an id with its kind ("evt_"), nor a token after
//    a word that says public, digest, id, idempotency, version and the like (a one-letter word,
//    "x" or "n" of a key, only as a field's name), nor a line inside armour that holds no secret;
//  - not a token whose place says it is public: after a URL path segment naming a shared link, a
//    channel, a track, a build or an uploaded object, or a name that says it is a state ("state=",
//    OAuth's);
//  - not a public value known by its form: an Ethereum address, a Bitcoin address (its checksum
//    verified) or a signify or minisign public key or signature (whatever printed them), an IPFS
//    content id, a KSUID, a Firebase push id (its time in range), a Solana address where the words
//    before it name an address and no seed, nor a request id in brackets at the start of a log
//    line;
//  - in a URL's host and path, each segment between slashes is a token of its own, so only the
//    random one goes;
//  - a token glued after "=" with a quoted part or an escape after it goes with the rest of its
//    shell word (take_word_rest);
//  - what a command whose words say secret prints on a line of its own is one, whatever its form
//    (16 characters or more, 3 bits of entropy), unless it is readable text. The command is read
//    as a person reads it: its selector (a field, query, format or filter) says what it prints;
//    the file it reads from ("< file") says nothing; a secret word only in the path of a file it
//    does not print makes no secret of a digest, commit id or UUID.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/ascii.h"
#include "core/sha256.h"

namespace terminal::context_redaction::detail {

namespace {

constexpr std::array<std::string_view, 69> kPublicHints = {
    "public",      "pub",      "pubkey",    "publickey", "peer",     "fingerprint", "fp",
    "digest",      "checksum", "integrity", "hash",      "sha",      "sha1",        "sha256",
    "sha384",      "sha512",   "md5",       "h1",        "commit",   "rev",         "revision",
    "id",          "sid",      "uuid",      "guid",      "kid",      "nonce",       "etag",
    "x",           "y",        "n",         "e",         "sig",      "signature",   "cert",
    "certificate", "ca",       "salt",      "iv",        "trace",    "span",        "request",
    "build",       "image",    "container", "object",    "ssh",      "rsa",         "dsa",
    "ecdsa",       "ed25519",  "cv25519",   "ed448",     "base64",   "png",         "jpeg",
    "jpg",         "gif",      "webp",      "svg",       "ico",      "favicon",     "video",
    "watch",       "ulid",     "oid",       "version",   "versions", "idempotency"};
// The words that still count on the line before a token that starts its own line (what a
// command printed): a word of its arguments ("-n web", "role_id=") says nothing of what it prints.
constexpr std::array<std::string_view, 14> kStrongPublicHints = {
    "public",   "pub",       "pubkey",    "publickey", "peer",   "fingerprint", "digest",
    "checksum", "integrity", "sha256sum", "sha1sum",   "md5sum", "cert",        "certificate"};
constexpr std::array<std::string_view, 8> kSecretHints = {"private", "priv",  "secret", "password",
                                                          "passwd",  "token", "apikey", "genkey"};

bool starts_with_any(std::string_view w, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return w.starts_with(p); });
}

enum class Hint { none, public_, secret, path };

// What a command prints is named by its selector when it has one: a field, a query, a format, a
// filter. Its last word says an id, or one of its words says secret.
constexpr std::array<std::string_view, 17> kIdWords = {
    "id",     "uid",    "uuid",     "guid", "oid",     "sha",  "sha1",        "sha256",  "hash",
    "digest", "commit", "revision", "rev",  "version", "etag", "fingerprint", "checksum"};
constexpr std::array<std::string_view, 6> kSelectorOptions = {"field",  "query",    "format",
                                                              "pretty", "template", "jsonpath"};
constexpr std::array<std::string_view, 3> kSelectorForms = {
    "jsonpath=", "go-template=", "template="};
constexpr std::array<std::string_view, 4> kFilterCommands = {"jq", "yq", "gojq", "jaq"};
// Commands whose output is the content of the file or the secret they are given.
constexpr std::array<std::string_view, 18> kContentCommands = {
    "cat", "tee",         "head",   "tail", "more", "less",    "bat",   "batcat", "type",
    "gc",  "get-content", "base64", "xxd",  "od",   "strings", "vault", "sops",   "chamber"};
constexpr std::array<std::string_view, 4> kCommandEnds = {"|", "||", "&&", ";"};

Hint selector_hint(std::string_view value) {
  if (value.find("%H") != std::string_view::npos || value.find("%h") != std::string_view::npos)
    return Hint::public_;  // the commit hash of a git or hg format
  const std::vector<std::string> words = name_words(value);
  for (const auto& w : words)
    if (starts_with_any(w, kSecretHints)) return Hint::secret;
  if (!words.empty() && one_of(std::string_view(words.back()), kIdWords)) return Hint::public_;
  return Hint::none;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool ascii_letter(char c) { return ascii_lower(c) || ascii_upper(c); }

// A chunk that names a file: it has a slash, it is a dot file, or it ends in an extension of one
// to five letters and digits.
bool path_chunk(std::string_view chunk) {
  const std::string_view bare = strip_quotes(chunk);
  if (bare.find_first_of("/\\") != std::string_view::npos ||
      (bare.size() > 1 && bare[0] == '.' && ascii_letter(bare[1])))
    return true;
  const std::size_t dot = bare.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || bare[dot - 1] == '.') return false;
  const std::string_view extension = bare.substr(dot + 1);
  return !extension.empty() && extension.size() <= 5 &&
         std::all_of(extension.begin(), extension.end(), ascii_alnum) &&
         std::any_of(extension.begin(), extension.end(), ascii_letter);
}

enum class Extension { none, digest, key };
constexpr std::array<std::string_view, 18> kDigestExtensions = {
    "md5",       "sha1",   "sha224",  "sha256",    "sha384",    "sha512",
    "b2",        "md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum",
    "sha512sum", "b2sum",  "sum",     "sig",       "asc",       "pub"};

// What a chunk that names a file says by its extension. A checksum's extension is longer than
// most ("x.sha256sum"): it names a file even where path_chunk would not take it for one.
Extension file_extension(std::string_view chunk) {
  const std::string_view bare = strip_quotes(chunk);
  const std::size_t dot = bare.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || bare[dot - 1] == '.') return Extension::none;
  const std::string extension = core::ascii::lowered(bare.substr(dot + 1));
  if (one_of(std::string_view(extension), kDigestExtensions)) return Extension::digest;
  return path_chunk(chunk) && extension == "key" ? Extension::key : Extension::none;
}

bool command_end(std::string_view chunk) {
  return one_of(chunk, kCommandEnds) || chunk.ends_with(';');
}

// What the command line that ends at `end` says of a token it printed on the next line. Its
// selector decides first; then its words nearest first, as the token's own line is read, but
// with only the strong public words: the file a command reads from ("< file") is skipped, and a
// secret word only in a path (not of a file whose content the command prints) gives `path`.
Hint printed_hint(std::string_view text, std::size_t end, std::size_t low) {
  std::size_t begin = end;
  while (begin > low && text[begin - 1] != '\n' && !outside_ascii_byte(text[begin - 1])) --begin;
  std::vector<std::string_view> chunks;
  for (std::size_t i = begin; i < end;) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && text[j] != ' ' && text[j] != '\t') ++j;
    chunks.push_back(text.substr(i, j - i));
    i = j;
  }
  Hint said = Hint::none;
  std::string command;  // the last chunk that is no option, in lower case
  // Per chunk: whether a command that prints the content of what it is given comes before it in
  // its command.
  std::vector<bool> after_content(chunks.size());
  bool content = false;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const std::string_view c = chunks[k];
    after_content[k] = content;
    content = !command_end(c) &&
              (content || one_of(std::string_view(core::ascii::lowered(c)), kContentCommands));
    std::optional<std::string_view> value;
    if (c.starts_with('-')) {
      std::string_view option = c.substr(
          c.find_first_not_of('-') == std::string_view::npos ? c.size() : c.find_first_not_of('-'));
      std::string_view rest;
      const std::size_t eq = option.find('=');
      const bool glued = eq != std::string_view::npos;
      if (glued) {
        rest = option.substr(eq + 1);
        option = option.substr(0, eq);
      }
      if (one_of(std::string_view(core::ascii::lowered(option)), kSelectorOptions))
        value = glued ? rest : k + 1 < chunks.size() ? chunks[k + 1] : std::string_view();
    } else if (starts_with_any(c, kSelectorForms)) {
      value = c.substr(c.find('=') + 1);
    } else if (one_of(std::string_view(command), kFilterCommands) &&
               c.substr(std::min(c.size(), c.find_first_not_of("\"'"))).starts_with('.')) {
      value = c;
    }
    if (value) {
      const Hint h = selector_hint(*value);
      if (h != Hint::none) said = h;
    }
    if (!c.starts_with('-')) command = core::ascii::lowered(c);
  }
  if (said != Hint::none) return said;
  bool path = false;
  for (std::size_t k = chunks.size(); k-- > 0;) {
    const std::string_view c = chunks[k];
    if (c.starts_with('<') ||
        (k > 0 && (chunks[k - 1] == "<" || chunks[k - 1] == "<<" || chunks[k - 1] == "<<<")))
      continue;
    const std::vector<std::string> words = name_words(c);
    for (const auto& w : words)
      if (one_of(std::string_view(w), kStrongPublicHints) || w.starts_with("public") ||
          w.starts_with("pubkey"))
        return Hint::public_;
    // A file named by its extension: a digest or a signature of another, or a key.
    const Extension named = file_extension(c);
    if (named == Extension::digest) return Hint::public_;
    if (named != Extension::key &&
        std::none_of(words.begin(), words.end(),
                     [](const std::string& w) { return starts_with_any(w, kSecretHints); }))
      continue;
    if (path_chunk(c) && !after_content[k]) {
      path = true;
      continue;
    }
    return Hint::secret;
  }
  return path ? Hint::path : Hint::none;
}

// A line of a token's characters alone (16 or more), or a marker of an earlier rule.
bool printed_part(std::string_view line) {
  if (line == "[REDACTED]") return true;
  return line.size() >= 16 && std::all_of(line.begin(), line.end(), [](char c) {
           return ascii_alnum(c) || c == '=' ||
                  std::string_view("+/_.~-").find(c) != std::string_view::npos;
         });
}

// Gives `chunk` the chunks between white space on the line before `start`, nearest first and
// back to `low`, until it returns a value, which is returned; `none` when the line starts first
// or a character outside ASCII ends the look back.
template <typename T, typename Chunk>
T chunks_back(std::string_view text, std::size_t start, std::size_t low, T none, Chunk chunk) {
  for (std::size_t i = start; i > low;) {
    const char c = text[i - 1];
    if (outside_ascii_byte(c) || c == '\n') return none;
    if (c == ' ' || c == '\t') {
      --i;
      continue;
    }
    std::size_t j = i;
    while (j > low && text[j - 1] != ' ' && text[j - 1] != '\t' && text[j - 1] != '\n' &&
           !outside_ascii_byte(text[j - 1]))
      --j;
    if (const std::optional<T> found = chunk(text.substr(j, i - j))) return *found;
    i = j;
  }
  return none;
}

// What the words before a token say of it. The chunks between white space are read nearest
// first, on the token's line or, when the token starts its line, on the line before (see
// printed_hint); within 256 characters, a character outside ASCII ending the look back.
Hint hint(std::string_view text, std::size_t start) {
  const std::size_t low = start > 256 ? start - 256 : 0;
  std::size_t i = start;
  while (i > low && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i > low && text[i - 1] == '\n') {
    // A token printed over several lines (a key folded, a listing of its parts): the lines before
    // it that are a token alone, or a marker, are the same output; the command is above them.
    std::size_t end = i - 1;
    while (end > low) {
      std::size_t begin = end;
      while (begin > low && text[begin - 1] != '\n') --begin;
      if (begin == low || !printed_part(trimmed(text.substr(begin, end - begin)))) break;
      end = begin - 1;
    }
    return printed_hint(text, end, low);
  }
  return chunks_back(
      text, start, low, Hint::none, [](std::string_view chunk) -> std::optional<Hint> {
        const std::vector<std::string> words = name_words(chunk);
        // A one-letter word ("x", "n", a key's coordinate or modulus) only as the name of the field
        // the token is the value of.
        const std::string_view named = strip_quotes(chunk);
        const std::string_view field =
            !words.empty() && (named.ends_with(':') || named.ends_with('='))
                ? std::string_view(words.back())
                : std::string_view();
        for (const auto& w : words)
          if ((one_of(std::string_view(w), kPublicHints) && (w.size() > 1 || w == field)) ||
              w.starts_with("public") || w.starts_with("pubkey"))
            return Hint::public_;
        for (const auto& w : words)
          if (starts_with_any(w, kSecretHints)) return Hint::secret;
        return std::nullopt;
      });
}

// Shannon entropy in bits per character, summed in byte order (as the oracle sums it).
double entropy(std::string_view v) {
  std::array<std::size_t, 256> counts{};
  for (const char c : v) ++counts[static_cast<unsigned char>(c)];
  double h = 0;
  const auto n = static_cast<double>(v.size());
  for (const std::size_t k : counts) {
    if (k == 0) continue;
    const double p = static_cast<double>(k) / n;
    h -= p * std::log2(p);
  }
  return h;
}

int char_class(char c) {
  if (ascii_lower(c)) return 0;
  if (ascii_upper(c)) return 1;
  if (ascii_digit(c)) return 2;
  return -1;
}

}  // namespace

bool changes_often(std::string_view v, int tenths) {
  std::size_t pairs = 0, changes = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const int x = char_class(v[i - 1]), y = char_class(v[i]);
    if (x < 0 || y < 0) continue;
    ++pairs;
    changes += x != y;
  }
  return pairs > 0 && changes * 10 >= pairs * static_cast<std::size_t>(tenths);
}

namespace {

int base64_value(char c) {
  if (ascii_upper(c)) return c - 'A';
  if (ascii_lower(c)) return c - 'a' + 26;
  if (ascii_digit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool continuation_byte(std::uint8_t b) { return b >= 0x80 && b < 0xC0; }

// The bytes of printable text in UTF-8: printable ASCII, tab and line breaks, and the sequences
// of printable characters beyond ASCII. A character cut at either end (base64 wrapped into lines
// cuts the text anywhere) counts as text.
std::size_t readable_bytes(const core::SecretBytes& data) {
  const std::size_t n = data.size();
  std::size_t i = 0, readable = 0;
  while (i < n && i < 3 && continuation_byte(data[i])) {
    ++i;
    ++readable;
  }
  while (i < n) {
    const std::uint8_t b = data[i];
    if ((b >= 0x20 && b <= 0x7E) || b == 9 || b == 10 || b == 13) {
      ++readable;
      ++i;
      continue;
    }
    const std::size_t length = b >= 0xC2 && b <= 0xDF   ? 2
                               : b >= 0xE0 && b <= 0xEF ? 3
                               : b >= 0xF0 && b <= 0xF4 ? 4
                                                        : 0;
    std::size_t k = 1;
    while (k < length && i + k < n && continuation_byte(data[i + k])) ++k;
    if (length != 0 && i + k == n && k < length) {
      readable += k;  // cut at the end
      break;
    }
    if (length != 0 && k == length) {
      std::uint32_t cp = b & (0x7Fu >> length);
      for (std::size_t c = 1; c < length; ++c) cp = (cp << 6) | (data[i + c] & 0x3Fu);
      const std::uint32_t lowest = length == 2 ? 0xA0 : length == 3 ? 0x800 : 0x10000;
      if (cp >= lowest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        readable += length;
        i += length;
        continue;
      }
    }
    ++i;
  }
  return readable;
}

// Base64 (either alphabet) of at least 12 bytes, 85 in 100 of them printable text.
bool readable_base64(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  if (v.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  core::SecretBytes data;
  data.reserve(v.size() * 3 / 4);
  for (const char c : v) {
    const int d = base64_value(c);
    if (d < 0) return false;
    acc = ((acc << 6) | static_cast<std::uint32_t>(d)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return data.size() >= 12 && readable_bytes(data) * 100 >= data.size() * 85;
}

bool token_separator(char c) {
  return c == '+' || c == '/' || c == '_' || c == '.' || c == '~' || c == '-';
}

// A digest name before a hyphen or colon ("sha512-", "h1:").
bool digest_prefix(std::string_view v) {
  static const RE2 digest("(?i:sha[0-9]*|md5|blake2[bs]?|h[0-9])[-:]");
  re2::StringPiece in(v.data(), v.size());
  return RE2::Consume(&in, digest);
}

bool id_prefix(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && n < 9 && ascii_lower(v[n])) ++n;
  return n >= 1 && n <= 8 && n < v.size() && v[n] == '_';
}

bool alone_on_line(std::string_view text, std::size_t a, std::size_t b) {
  while (a > 0 && (text[a - 1] == ' ' || text[a - 1] == '\t')) --a;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  return (a == 0 || text[a - 1] == '\n') && (b == text.size() || text[b] == '\n');
}

bool hex_digit(char c) { return core::ascii::hex_value(c) >= 0; }

// Hexadecimal of 16 digits or more (a digest, a commit id), or a UUID.
bool hex_or_uuid(std::string_view v) {
  if (v.size() >= 16 && std::all_of(v.begin(), v.end(), hex_digit)) return true;
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !hex_digit(v[i])) return false;
  }
  return true;
}

// ---- Public values of high randomness --------------------------------------------------------

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// A KSUID's timestamp: seconds since 2014-05-13 16:53:20 UTC in its first 32 bits; those made
// from 2017 to 2036 are taken for ids.
constexpr std::uint64_t kKsuidFirst = 1483228800 - 1400000000;
constexpr std::uint64_t kKsuidLast = 2114380800 - 1400000000;
// Base64 of the data of a file whose type its first bytes say: compressed data and images.
constexpr std::array<std::string_view, 8> kBinaryPrefixes = {
    "H4sI", "Qlpo", "/Td6WFoA", "KLUv/", "UEsDB", "iVBORw0KGg", "/9j/", "R0lGO"};

// The bytes of a base58 text (Bitcoin's alphabet), or nothing.
std::optional<core::SecretBytes> base58(std::string_view v) {
  core::SecretBytes out;
  for (const char c : v) {
    const std::size_t d = kBase58.find(c);
    if (d == std::string_view::npos) return std::nullopt;
    std::uint32_t carry = static_cast<std::uint32_t>(d);
    for (std::size_t i = out.size(); i-- > 0;) {
      carry += static_cast<std::uint32_t>(out[i]) * 58;
      out[i] = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry != 0) {
      out.insert(out.begin(), static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  const std::size_t zeros = std::min(v.size(), v.find_first_not_of('1'));
  out.insert(out.begin(), zeros, 0);
  return out;
}

// A Bitcoin address: base58 of a version byte (pay to a key or a script, main or test network),
// 20 bytes of hash and 4 of checksum, the checksum matching.
bool bitcoin_address(std::string_view v) {
  if (v.size() < 26 || v.size() > 35 ||
      std::string_view("123mn").find(v[0]) == std::string_view::npos)
    return false;
  const auto data = base58(v);
  if (!data || data->size() != 25) return false;
  const std::uint8_t version = (*data)[0];
  if (version != 0x00 && version != 0x05 && version != 0x6F && version != 0xC4) return false;
  const core::Sha256 once = core::sha256(std::span(data->data(), 21));
  const core::Sha256 twice = core::sha256(std::span(once.data(), once.size()));
  return std::equal(twice.begin(), twice.begin() + 4, data->begin() + 21);
}

// Base58 of 32 bytes: a Solana address (an Ed25519 public key) by its form alone.
bool solana_address(std::string_view body) {
  if (body.size() < 32 || body.size() > 44) return false;
  const auto data = base58(body);
  return data && data->size() == 32;
}

// Words that say a token is an address (a recipient's, a mint's), and words that say 32 bytes
// are a key's seed rather than its public half.
constexpr std::array<std::string_view, 5> kAddressWords = {"address", "addr", "recipient", "mint",
                                                           "pubkey"};
constexpr std::array<std::string_view, 8> kSeedWords = {"seed",    "secret",   "private", "priv",
                                                        "keypair", "mnemonic", "phrase",  "signer"};

// Words that make the token after them the one a secret belongs to ("the secret seed for
// <address>", "the private key of <address>"), not the secret.
constexpr std::array<std::string_view, 5> kOwnerWords = {"for", "of", "from", "to", "by"};

// Whether, reading back on the token's line, one of kOwnerWords comes before the first word that
// says secret: the secret the words name is another's.
bool owner_named(std::string_view text, std::size_t start) {
  const std::size_t low = start > 256 ? start - 256 : 0;
  return chunks_back(text, start, low, false, [](std::string_view chunk) -> std::optional<bool> {
    const std::string lowered = core::ascii::lowered(chunk);
    if (one_of(std::string_view(lowered), kOwnerWords)) return true;
    for (const auto& w : name_words(lowered))
      if (starts_with_any(w, kSecretHints)) return false;
    return std::nullopt;
  });
}

// Whether the words before a token, on its line (or on the line before, when it starts its own),
// say it is an address and none of them that it is a seed.
bool address_said(std::string_view text, std::size_t start) {
  const std::size_t low = start > 256 ? start - 256 : 0;
  std::size_t i = start;
  while (i > low && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i > low && text[i - 1] == '\n') --i;
  std::size_t begin = i;
  while (begin > low && text[begin - 1] != '\n') --begin;
  const std::vector<std::string> words = name_words(text.substr(begin, i - begin));
  const auto said = [&](const auto& set) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return one_of(std::string_view(w), set); });
  };
  return said(kAddressWords) && !said(kSeedWords);
}

// Path segments that say the next one is the id of something public: a shared link, a channel, a
// track (an album, a playlist, an episode, a video), a build (its runs, jobs, pipelines,
// artifacts, deploys), an uploaded object, a transaction or an address on a public ledger.
constexpr std::array<std::string_view, 48> kPublicSegments = {
    "share",      "shared",      "shares",     "sharing",     "channel",   "channels", "track",
    "tracks",     "album",       "albums",     "playlist",    "playlists", "episode",  "episodes",
    "video",      "videos",      "build",      "builds",      "run",       "runs",     "job",
    "jobs",       "pipeline",    "pipelines",  "artifact",    "artifacts", "deploy",   "deploys",
    "deployment", "deployments", "upload",     "uploads",     "uploaded",  "object",   "objects",
    "blob",       "blobs",       "attachment", "attachments", "media",     "asset",    "assets",
    "image",      "images",      "tx",         "address",     "ipfs",      "ipns"};

bool quote(char c) { return c == '"' || c == '\''; }

// Whether the name written right before a token ("state=", "state: ", "\"oauth_state\": \"") says
// it is public: a state, which a client sends to find its own request again (OAuth's), a
// playlist ("list="), a CAPTCHA's site key ("data-sitekey", "site_key"), which the page shows.
bool named_public(std::string_view text, std::size_t a) {
  std::size_t i = a;
  for (int k = 0; k < 2 && i > 0 && quote(text[i - 1]); ++k) --i;
  while (i > 0 && a - i < 8 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i == 0 || (text[i - 1] != '=' && text[i - 1] != ':')) return false;
  --i;
  while (i > 0 && a - i < 16 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  for (int k = 0; k < 2 && i > 0 && quote(text[i - 1]); ++k) --i;
  const std::size_t end = i;
  while (
      i > 0 && end - i < 64 &&
      (ascii_alnum(text[i - 1]) || text[i - 1] == '_' || text[i - 1] == '-' || text[i - 1] == '.'))
    --i;
  const std::vector<std::string> words = name_words(text.substr(i, end - i));
  if (words.empty()) return false;
  const std::string_view last = words.back();
  return last == "state" || last == "list" || last == "sitekey" ||
         (last == "key" && words.size() > 1 && words[words.size() - 2] == "site");
}

// A token after a media URI's kind ("spotify:track:", "spotify:playlist:"): a public id.
bool media_uri(std::string_view text, std::size_t a) {
  if (a == 0 || text[a - 1] != ':') return false;
  std::size_t i = a - 1;
  while (i > 0 && ascii_lower(text[i - 1])) --i;
  return i > 0 && text[i - 1] == ':' && text.substr(0, i - 1).ends_with("spotify");
}

// Firebase's push ids: "-" and 19 characters of its alphabet, whose first 8 characters are the
// milliseconds since 1970 it was made at; those made from 2012 to 2036 are taken for ids.
constexpr std::string_view kPushAlphabet =
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
constexpr std::uint64_t kPushFirst = 1325376000000;
constexpr std::uint64_t kPushLast = 2082758400000;

bool push_character(char c) { return kPushAlphabet.find(c) != std::string_view::npos; }

// The spans of push ids standing alone in text[a, b), the "-" that starts one possibly just
// before a.
std::vector<Span> push_ids(std::string_view text, std::size_t a, std::size_t b) {
  std::vector<Span> spans;
  for (std::size_t p = a > 0 ? a - 1 : 0; p + 20 <= b; ++p) {
    if (text[p] != '-' || (p > 0 && push_character(text[p - 1])) ||
        (p + 20 < text.size() && push_character(text[p + 20])))
      continue;
    std::uint64_t ms = 0;
    bool id = true;
    for (std::size_t k = 0; k < 20 && id; ++k) {
      const std::size_t d = kPushAlphabet.find(text[p + k]);
      id = d != std::string_view::npos;
      if (id && k < 8) ms = ms * 64 + d;
    }
    if (id && ms >= kPushFirst && ms < kPushLast) spans.push_back({p, p + 20});
  }
  return spans;
}

// A KSUID: 27 letters and digits, base62 of a 32-bit timestamp and 128 random bits.
bool ksuid(std::string_view v) {
  if (v.size() != 27 || !std::all_of(v.begin(), v.end(), ascii_alnum)) return false;
  std::array<std::uint64_t, 6> limbs{};  // 32 bits each, least significant first
  for (const char c : v) {
    std::uint64_t carry = ascii_digit(c) ? c - '0' : ascii_upper(c) ? c - 'A' + 10 : c - 'a' + 36;
    for (auto& limb : limbs) {
      carry += limb * 62;
      limb = carry & 0xFFFFFFFF;
      carry >>= 32;
    }
  }
  const std::uint64_t timestamp = limbs[5] != 0 ? std::uint64_t{1} << 40 : limbs[4];
  return timestamp >= kKsuidFirst && timestamp < kKsuidLast;
}

// A value public by its own form: an Ethereum address, an IPFS content id, a KSUID made from 2017
// to 2036, base64 of compressed data or an image.
bool public_value(std::string_view v, std::string_view body) {
  if (body.size() == 42 && body.starts_with("0x") &&
      std::all_of(body.begin() + 2, body.end(), hex_digit))
    return true;
  if (body.size() == 46 && body.starts_with("Qm")) {
    const auto data = base58(body);
    if (data && data->size() == 34 && (*data)[0] == 0x12 && (*data)[1] == 0x20) return true;
  }
  return ksuid(body) || starts_with_any(v, kBinaryPrefixes);
}

// An SS58 address (Polkadot, Kusama, Substrate): base58 of a one-byte network prefix, a 32-byte
// key and two bytes of checksum, the checksum (BLAKE2b-512 of "SS58PRE" and the rest) matching.
bool ss58_address(std::string_view body) {
  if (body.size() < 46 || body.size() > 48) return false;
  const auto data = base58(body);
  if (!data || data->size() != 35 || (*data)[0] >= 64) return false;
  core::SecretBytes input;
  for (const char c : std::string_view("SS58PRE")) input.push_back(static_cast<std::uint8_t>(c));
  input.insert(input.end(), data->begin(), data->begin() + 33);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1)
    return false;
  return digest[0] == (*data)[33] && digest[1] == (*data)[34];
}

bool log_field(std::string_view field) {
  const bool allowed = std::all_of(field.begin(), field.end(), [](char c) {
    return ascii_digit(c) || ascii_upper(c) ||
           std::string_view(":.,+#|/-").find(c) != std::string_view::npos;
  });
  return allowed && (!field.ends_with(':') || field == ":" ||
                     std::any_of(field.begin(), field.end(), ascii_digit));
}

// A token in brackets at the start of a log line, after its time and level, before its message:
// the id of the request the line is about.
bool bracketed_log_id(std::string_view text, std::size_t a, std::size_t b) {
  if (a == 0 || text[a - 1] != '[' || b + 1 >= text.size() || text[b] != ']' ||
      (text[b + 1] != ' ' && text[b + 1] != '\t'))
    return false;
  std::size_t j = b + 1;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == text.size() || text[j] == '\n') return false;
  // The fields before it on its line, at most 256 characters of ASCII.
  std::size_t line = a - 1;
  while (line > 0 && text[line - 1] != '\n') {
    if (outside_ascii_byte(text[line - 1]) || a - line > 256) return false;
    --line;
  }
  const std::string_view prefix = text.substr(line, a - 1 - line);
  for (std::size_t i = 0; i < prefix.size();) {
    if (prefix[i] == ' ' || prefix[i] == '\t') {
      ++i;
      continue;
    }
    if (prefix[i] == '[') {
      const std::size_t close = prefix.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      continue;
    }
    std::size_t e = i;
    while (e < prefix.size() && prefix[e] != ' ' && prefix[e] != '\t') ++e;
    if (!log_field(prefix.substr(i, e - i))) return false;
    i = e;
  }
  return true;
}

// Whether text[a, b) is a random token. The words before it are read from `hint_at` (its start,
// or the start of the URL it is a segment of) and kept in `said`, worked out when first asked.
bool random_token(std::string_view text, std::size_t a, std::size_t b, std::size_t hint_at,
                  std::string_view segment, std::optional<Hint>& said) {
  const std::string_view v = text.substr(a, b - a);
  std::string_view body = v;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Public by its place: after a path segment or a name that says what it is the id of.
  if (one_of(std::string_view(core::ascii::lowered(segment)), kPublicSegments) ||
      named_public(text, a) || media_uri(text, a))
    return false;
  // Public by a form that carries a check of its own, whatever printed it.
  if (bitcoin_address(body) || signify_public(v)) return false;
  // Both tests below may ask whether it is readable text: it is worked out once, when first
  // asked.
  std::optional<bool> readable;
  const auto hint_before = [&] {
    if (!said) said = hint(text, hint_at);
    return *said;
  };
  const auto readable_text = [&] {
    if (!readable) readable = readable_base64(v);
    return *readable;
  };
  // What a command that names a secret prints on a line of its own is one, whatever its form
  // (a UUID, hex), unless it is readable text; a digest, commit id or UUID only where the
  // command says so itself, not by the path of a file it reads or names.
  if (body.size() >= 16 && alone_on_line(text, a, b)) {
    const Hint h = hint_before();
    if (h == Hint::public_) return false;
    if ((h == Hint::secret || (h == Hint::path && !hex_or_uuid(body))) && entropy(body) >= 3.0 &&
        !readable_text())
      return true;
  }
  if (body.size() < 20 || !classes_of(body).all()) return false;
  // A push id's parts (its "-" may stand just before the token) are no random part.
  const std::vector<Span> pushed =
      body.find('-') != std::string_view::npos || (a > 0 && text[a - 1] == '-')
          ? push_ids(text, a, a + body.size())
          : std::vector<Span>{};
  bool random_part = false;
  std::string_view first_part;
  std::size_t next_push = 0;  // the push ids lie apart, in order, as the parts do
  for (std::size_t i = 0; i <= body.size();) {
    std::size_t e = i;
    while (e < body.size() && !token_separator(body[e])) ++e;
    const std::string_view part = body.substr(i, e - i);
    if (i == 0) first_part = part;
    while (next_push < pushed.size() && pushed[next_push].end < a + e) ++next_push;
    const bool inside = next_push < pushed.size() && pushed[next_push].start <= a + i;
    random_part = random_part || (!inside && part.size() >= 8 && classes_of(part).all());
    i = e + 1;
  }
  if (!random_part) return false;
  if (!changes_often(body) || entropy(body) < 3.5) return false;
  if (body.starts_with("AAAA") || digest_prefix(body) || id_prefix(body)) return false;
  if (first_part.size() < body.size()) {  // "ed25519/9A6F..."
    const std::string low = core::ascii::lowered(first_part);
    if (one_of(std::string_view(low), kPublicHints)) return false;
  }
  if (readable_text() || public_value(v, body) || bracketed_log_id(text, a, b)) return false;
  if (solana_address(body) && address_said(text, hint_at)) return false;
  // Addresses of other chains by their form, unless the words before them say secret, and say
  // it of the token itself.
  if ((ss58_address(body) || monero_address(body)) &&
      (hint_before() != Hint::secret || owner_named(text, hint_at)))
    return false;
  return hint_before() != Hint::public_;
}

bool base64_line(std::string_view line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '/' || c == '=';
  });
}

// The spans of lines that hold public key material: inside armour that holds no secret
// (certificates, public keys, signatures), and the public lines of a PuTTY key file; and the
// lines after the first of wrapped base64 of binary data.
std::vector<Span> public_armour(std::string_view text) {
  std::vector<Span> spans;
  constexpr std::size_t kOutside = std::string_view::npos;
  std::size_t inside = kOutside;  // the start of the armour's body
  bool putty = false;
  std::size_t width = 0;  // of the lines of wrapped base64 of binary data
  for (std::size_t i = 0; i < text.size();) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(i, eol - i);
    if (putty) {
      if (base64_line(line))
        spans.push_back({i, eol});
      else
        putty = false;
    }
    // The lines after the first of wrapped base64 of compressed data or an image.
    if (width != 0) {
      if (base64_line(line) && line.size() <= width) {
        spans.push_back({i, eol});
        if (line.size() < width) width = 0;
      } else {
        width = 0;
      }
    } else if (base64_line(line) && line.size() >= 60 && line.size() % 4 == 0 &&
               starts_with_any(line, kBinaryPrefixes)) {
      width = line.size();
    }
    // A commit's or tag's signature as git cat-file prints it: a "gpgsig" header whose armour goes
    // on in lines indented by one space.
    std::string_view armour_line = line;
    if (inside == kOutside && (line.starts_with("gpgsig ") || line.starts_with("gpgsig-sha256 ")))
      armour_line = line.substr(line.find(' ') + 1);
    else if (inside != kOutside && line.starts_with(" -----END "))
      armour_line = line.substr(1);
    if (inside == kOutside && armour_line.starts_with("-----BEGIN ") &&
        trimmed(armour_line).ends_with("-----")) {
      std::string label(armour_line);
      std::transform(label.begin(), label.end(), label.begin(),
                     [](char c) { return ascii_lower(c) ? static_cast<char>(c - 32) : c; });
      if (label.find("PRIVATE") == std::string::npos && label.find("SECRET") == std::string::npos &&
          label.find("STATIC") == std::string::npos && label.find("PSK") == std::string::npos)
        inside = eol;
    } else if (inside != kOutside && armour_line.starts_with("-----END ")) {
      spans.push_back({inside, i});
      inside = kOutside;
    } else if (line.starts_with("Public-Lines:")) {
      putty = true;
    }
    i = eol + 1;
  }
  if (inside != kOutside) spans.push_back({inside, text.size()});
  std::sort(spans.begin(), spans.end(),
            [](const Span& x, const Span& y) { return x.start < y.start; });
  return spans;
}

bool run_character(char c) { return ascii_alnum(c) || token_separator(c); }

// A host name: labels of letters, digits and hyphens, the last of two letters or more.
bool host_name(std::string_view s) {
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || s.size() - dot - 1 < 2 ||
      !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(), ascii_letter))
    return false;
  for (std::size_t i = 0; i <= dot;) {
    const std::size_t e = s.find('.', i);
    if (e == i || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i),
                               s.begin() + static_cast<std::ptrdiff_t>(e),
                               [](char c) { return ascii_alnum(c) || c == '-'; }))
      return false;
    i = e + 1;
  }
  return true;
}

// Whether a run of token characters is the host and path of a URL: after a scheme's "://" with
// no query between, or beginning with a host name.
bool url_path(std::string_view text, std::size_t run_start, std::size_t a) {
  std::size_t i = run_start;
  while (i > 0 && run_start - i < 256 && !outside_ascii_byte(text[i - 1]) &&
         std::string_view(" \t\n\"'<>()[]{}`").find(text[i - 1]) == std::string_view::npos)
    --i;
  const std::string_view before = text.substr(i, run_start - i);
  const std::size_t at = before.rfind("://");
  if (at != std::string_view::npos && before.find_first_of("?#&=", at) == std::string_view::npos)
    return true;
  // A content path ("/ipfs/<id>/wiki/index.html"): its segments are read as a URL's.
  if (text.substr(a).starts_with("ipfs/") || text.substr(a).starts_with("ipns/")) return true;
  return host_name(text.substr(a, text.find('/', a) - a));
}

// Ids in the paths of sites that show them in every link they share: a design file's key after
// its kind ("figma.com/file/KEY/Name"), a deployment's id ("vercel.com/team/project/ID"), and a
// Google document's id after "/d/" ("docs.google.com/document/d/ID/edit", a form's "/d/e/ID")
// or a Drive folder's after "folders". Only the path: a query's values stay secrets of their own.
bool public_place(std::string_view host, std::string_view segment, std::size_t index) {
  if (host == "figma.com" || host.ends_with(".figma.com"))
    return segment == "file" || segment == "design" || segment == "proto" || segment == "board" ||
           segment == "slides" || segment == "deck";
  if (host == "docs.google.com" || host == "drive.google.com")
    return segment == "d" || (segment == "e" && index >= 4) || segment == "folders";
  return (host == "vercel.com" || host == "www.vercel.com") && index == 3;
}

}  // namespace

// A Monero address: Monero's base58 (every 8 bytes written as 11 characters, the last block
// shorter) of a network byte, the spend and view keys (and a payment id in an integrated address)
// and a checksum, the first 4 bytes of the Keccak-256 of the rest. 95 characters (106 with a
// payment id) starting with the main network's "4" (an address) or "8" (a subaddress). A token
// of that form whose checksum fails is no address, and is read as any other token.
bool monero_address(std::string_view body) {
  if ((body.size() != 95 && body.size() != 106) || (body[0] != '4' && body[0] != '8')) return false;
  // The bytes a block of 0 to 11 characters stands for (0: no block has that many).
  constexpr std::array<int, 12> kBlockBytes = {0, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8};
  core::SecretBytes data;
  for (std::size_t at = 0; at < body.size(); at += 11) {
    const std::string_view block = body.substr(at, 11);
    const int size = kBlockBytes[block.size()];
    if (size == 0) return false;
    std::uint64_t n = 0;
    for (const char c : block) {
      const std::size_t d = kBase58.find(c);
      if (d == std::string_view::npos || __builtin_mul_overflow(n, std::uint64_t{58}, &n) ||
          __builtin_add_overflow(n, std::uint64_t{d}, &n))
        return false;
    }
    if (size < 8 && (n >> (8 * size)) != 0) return false;
    for (int k = size - 1; k >= 0; --k) data.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  }
  const auto sum =
      keccak256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 4));
  return std::equal(sum.begin(), sum.begin() + 4, data.end() - 4);
}

// Runs of token characters (and the padding after them), standing alone, that look random.
void find_random(std::string_view text, std::vector<Span>& found) {
  const std::vector<Span> armour = public_armour(text);
  std::size_t k = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!run_character(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < text.size() && run_character(text[i])) ++i;
    while (i < text.size() && text[i] == '=') ++i;
    const std::size_t run_end = i;
    count_read(run_end - run_start + 1);
    std::size_t a = run_start, b = run_end;
    while (a < b && std::string_view("./~-_").find(text[a]) != std::string_view::npos) ++a;
    while (b > a && std::string_view(".~-_/").find(text[b - 1]) != std::string_view::npos) --b;
    if (b - a < 16) continue;
    if (word_before(text, run_start) || word_after_token(text, run_end)) continue;
    // In a URL's host and path each segment is a token of its own, read after the words before
    // the URL and the segment before it.
    struct Piece {
      Span span;
      std::string_view segment;
    };
    std::vector<Piece> pieces{{{a, b}, {}}};
    if (text.substr(a, b - a).find('/') != std::string_view::npos && url_path(text, run_start, a)) {
      pieces.clear();
      std::size_t s = a;
      std::string_view segment;
      std::string_view host;
      std::size_t index = 0;  // of the segment, the host being the first
      for (std::size_t e = a; e <= b; ++e) {
        if (e < b && text[e] != '/') continue;
        std::size_t x = s, y = e;
        while (x < y && std::string_view("./~-_").find(text[x]) != std::string_view::npos) ++x;
        while (y > x && std::string_view(".~-_/").find(text[y - 1]) != std::string_view::npos) --y;
        if (y - x >= 16 && !public_place(host, segment, index)) pieces.push_back({{x, y}, segment});
        segment = text.substr(s, e - s);
        if (index == 0) host = segment;
        ++index;
        s = e + 1;
      }
    }
    std::optional<Hint> said;
    for (const Piece& p : pieces) {
      while (k < armour.size() && armour[k].end < p.span.start) ++k;
      if (k < armour.size() && armour[k].start <= p.span.start) continue;
      count_read(p.span.end - p.span.start);
      if (random_token(text, p.span.start, p.span.end, a, p.segment, said)) found.push_back(p.span);
    }
  }
}

// A token glued after "=" and followed by a quoted part or an escape ("K=<token>'abc'"): its
// marker takes the rest of the shell word, which the whole-value rule would fold into a marker
// glued after "=" anyway, so that redacting the redacted text changes nothing. A quotation mark
// that closes the string the token stands in ends it, as it ends the word for that rule. A span
// the longer one now covers goes.
void take_word_rest(const RE2& word_rest, std::string_view text, std::vector<Span>& found) {
  std::size_t kept = 0;
  for (Span s : found) {
    if (kept > 0 && s.start < found[kept - 1].end) continue;
    if (s.start > 0 && text[s.start - 1] == '=' && s.end < text.size() &&
        (text[s.end] == '\'' || text[s.end] == '"' || text[s.end] == '\\') &&
        !closes_string(text, s.end)) {
      re2::StringPiece rest;
      if (word_rest.Match(re2::StringPiece(text.data(), text.size()), s.end, text.size(),
                          RE2::ANCHOR_START, &rest, 1)) {
        count_read(rest.size());
        s.end += rest.size();
      }
    }
    found[kept++] = s;
  }
  found.resize(kept);
}

}  // namespace terminal::context_redaction::detail
