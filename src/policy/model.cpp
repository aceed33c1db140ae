/*
 * Converts policy records between JSON and C++ structs, with refusals that name the reason and,
 * for text, the line and column. Input first becomes a Node tree, built by tree_of from a parsed
 * value or by Scanner from text. The read_* functions then turn tree nodes into records, most of
 * them through read_record, which matches object members by name or array elements by position. A
 * refusal travels up as a Refusal holding a message and a byte offset; from_text turns the offset
 * into a position and from_value drops it. Envelope is the exception: it is read by
 * core::record::Reader and builds no tree. The to_json methods write the named-member form that
 * the readers accept.
 */
#include "policy/model.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include "core/record.h"

namespace orvex_terminal_policy::model {
namespace {

namespace rec = core::record;

// ---- Source tree ------------------------------------------------------------------------
//
// The readers work on a tree that keeps what a JSON value forgets: every member of an object
// in order, repeated names included (a repeated member is refused by records but an
// environment keeps the later value), and, when read from text, where each value and key ends,
// so a refusal can say where reading stopped.

// A member of an object node. A pair of a string and the still-incomplete Node is refused by
// clang with libstdc++ (pair checks its members when the vector is instantiated); a plain struct
// completed after Node is not.
struct NodeMember;

// One value of the tree. The kind decides which fields count: a scalar uses owned or held, an
// array uses items and separators, an object uses members and key_ends. The offsets are set by
// Scanner; tree_of leaves start and end at zero.
struct Node {
  // Null, booleans, numbers and strings are all scalar, so a reader that needs one of them must
  // check scalar() as well as the kind.
  enum class Kind { scalar, array, object };
  Kind kind = Kind::scalar;
  Value owned;                  // a scalar decoded from text
  const Value* held = nullptr;  // or one inside a parsed value, which outlives the tree
  // Use this instead of touching owned or held, since which of the two is filled depends on who
  // built the tree. It has meaning for a scalar node only; on a container it gives the untouched
  // owned value.
  const Value& scalar() const { return held ? *held : owned; }
  std::vector<Node> items;
  std::vector<NodeMember> members;
  // Runs parallel to members: key_ends[p] belongs to members[p]. Code that adds a member must add
  // an entry here too, because read_record and read_tagged index both with the same p.
  std::vector<std::size_t> key_ends;    // per member: offset just past its key
  // Empty in a tree made by tree_of, so it may be indexed only when the source is text.
  std::vector<std::size_t> separators;  // per array element but the last: offset of its comma
  std::size_t start = 0;                // offset of the value's first byte
  std::size_t end = 0;                  // offset just past the value
};

// The fields are called first and second like those of a pair; the key is stored decoded, without
// quotation marks or escapes.
struct NodeMember {
  std::string first;
  Node second;
};

// Copies the shape of a parsed value, recursing into arrays and objects. Scalars are pointed at
// and not copied, so the value passed in must stay alive and unchanged for as long as the tree, or
// a copy of part of it, is in use.
Node tree_of(const Value& value) {
  Node node;
  if (value.is_array()) {
    node.kind = Node::Kind::array;
    node.items.reserve(value.size());
    for (const auto& item : value) node.items.push_back(tree_of(item));
  } else if (value.is_object()) {
    node.kind = Node::Kind::object;
    for (const auto& [key, item] : value.items()) {
      node.members.emplace_back(key, tree_of(item));
      // A parsed value has no text offsets, but the entry must exist because a refused name looks
      // up its key_ends slot. The zero ends up in a stop that from_value, and the first pass of
      // from_text, throw away.
      node.key_ends.push_back(0);
    }
  } else {
    // Holds the address of the caller's value or of an element inside it. Passing a temporary that
    // dies before the tree is read would leave this pointer dangling.
    node.held = &value;
  }
  return node;
}

// Builds the tree of a text the strict reader has already accepted, so the text is well formed
// and nests within bounds; scalars are decoded by that same reader.
class Scanner {
 public:
  // Keeps a view only, so the characters must outlive the scanner. The nodes it returns own their
  // keys and scalars and no longer depend on the text.
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads one value starting at pos_ and leaves pos_ just past it, calling itself for nested
  // values. Because the text is known to be well formed, it does not check punctuation and indexes
  // without testing for the end of the text; calling it on text that has not been accepted would
  // break that assumption.
  Node value() {
    skip_space();
    Node node;
    node.start = pos_;
    const char c = text_[pos_];
    if (c == '{') {
      node.kind = Node::Kind::object;
      ++pos_;
      skip_space();
      // An empty object ends the loop at once. After a member the next character is a comma or the
      // closing brace, and skipping the comma with the space behind it puts pos_ on the next key's
      // opening quotation mark.
      while (text_[pos_] != '}') {
        const std::size_t key_start = pos_;
        skip_string();
        auto key = core::json::parse(text_.substr(key_start, pos_ - key_start));
        // Saved now because the nested value() call below moves pos_ on to the end of the member's
        // value.
        const std::size_t key_end = pos_;
        skip_space();
        ++pos_;  // ':'
        // Repeated keys are appended like others, and no lookup is done here. That leaves
        // read_record free to refuse a repeat and read_environment free to accept it.
        node.members.emplace_back(key ? key->get<std::string>() : std::string(), value());
        node.key_ends.push_back(key_end);
        skip_space();
        if (text_[pos_] == ',') {
          ++pos_;
          skip_space();
        }
      }
      ++pos_;
    } else if (c == '[') {
      node.kind = Node::Kind::array;
      ++pos_;
      skip_space();
      while (text_[pos_] != ']') {
        node.items.push_back(value());
        skip_space();
        if (text_[pos_] == ',') {
          // The comma's offset is kept so that an array with too many elements can be refused
          // right after the last one that fits. In [1,2,3] starting at offset 0 the entries are 2
          // and 4.
          node.separators.push_back(pos_);
          ++pos_;
          skip_space();
        }
      }
      ++pos_;
    } else {
      const std::size_t token_start = pos_;
      // A string has to be passed over as a unit, since characters such as the comma in "a,b"
      // would otherwise count as delimiters and cut the token short.
      if (c == '"') {
        skip_string();
      } else {
        while (pos_ < text_.size() && !is_delimiter(text_[pos_])) ++pos_;
      }
      // Numbers, literals and strings are all decoded from their exact slice by the JSON parser,
      // so this class needs no number or escape handling of its own.
      auto scalar = core::json::parse(text_.substr(token_start, pos_ - token_start));
      if (scalar) node.owned = std::move(*scalar);
    }
    // Taken before any following space is skipped, so end marks the last byte of the value itself
    // and not the start of the next token.
    node.end = pos_;
    return node;
  }

 private:
  // Characters that can follow a number or a literal inside well-formed text. The colon is not
  // needed, because keys are strings and go through skip_string.
  static bool is_delimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  void skip_string() {
    ++pos_;  // opening quotation mark
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Refusals ---------------------------------------------------------------------------

struct Refusal {
  // Complete wording without a position; located adds the line and column when the input was text.
  std::string message;
  // An offset from the start of the whole text, not from the node, so it can pass up through
  // nested readers unchanged.
  std::size_t stop = 0;  // bytes read when reading stopped (text only)
};

// Result type shared by the tree readers. It differs from core::Result in carrying the stop
// offset, which the entry points use or discard.
template <class T>
using Read = std::expected<T, Refusal>;

// Returns the unexpected wrapper, so the same call can end a reader of whatever Read<T> type.
std::unexpected<Refusal> refuse(std::string message, std::size_t stop) {
  return std::unexpected(Refusal{std::move(message), stop});
}

// Text: positions are reported and an array longer than its record is "trailing characters".
// Buffered: a value already held in full (a JSON value, or the content of an untagged or
// tagged member), where a long array is an invalid length.
enum class Source { text, buffered };

// Names what was found, for the "invalid type" messages. Containers are named here, so
// rec::describe is handed scalars only.
std::string describe(const Node& node) {
  if (node.kind == Node::Kind::array) return "sequence";
  if (node.kind == Node::Kind::object) return "map";
  return rec::describe(node.scalar());
}

// Where reading stops on a value of the wrong kind: past a scalar, on a container's opening.
std::size_t type_stop(const Node& node) {
  // For example, a number at offsets 10 to 12 stops at 12, while an array opening at offset 10
  // stops at 11, before its elements are looked at.
  return node.kind == Node::Kind::scalar ? node.end : node.start + 1;
}

// Combines describe and type_stop, so that the wording and the stop of a type mismatch stay alike
// across the readers. The expected text is put into the message unchanged.
std::unexpected<Refusal> wrong_type(const Node& node, std::string_view expected) {
  return refuse("invalid type: " + describe(node) + ", expected " + std::string(expected),
                type_stop(node));
}

// Accepts JSON strings only; numbers and null are refused, not converted. The unnamed Source
// parameter has no influence here and keeps the signature equal to that of the container readers.
Read<std::string> read_string(const Node& node, Source) {
  if (node.kind != Node::Kind::scalar || !node.scalar().is_string())
    return wrong_type(node, "a string");
  return node.scalar().get<std::string>();
}

Read<bool> read_bool(const Node& node, Source) {
  if (node.kind != Node::Kind::scalar || !node.scalar().is_boolean())
    return wrong_type(node, "a boolean");
  return node.scalar().get<bool>();
}

// Common part of the integer readers. The type text serves two purposes: it names the expected
// type when a container is found, and it is handed to rec::as_unsigned together with the limit for
// scalars.
Read<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view type) {
  if (node.kind != Node::Kind::scalar) return wrong_type(node, type);
  auto n = rec::as_unsigned(node.scalar(), max, type);
  // rec::as_unsigned supplies only a message, so the position is added here: just past the number
  // or other scalar.
  if (!n) return refuse(std::move(n).error(), node.end);
  return *n;
}

Read<std::uint64_t> read_u64(const Node& node, Source) {
  return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::uint32_t> read_u32(const Node& node, Source) {
  // The 32-bit limit is passed down, so a larger number becomes a refusal instead of being cut.
  // Without it the cast below would turn 4294967296 into 0.
  auto n = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

// Stops at the first element that is not a string and passes on that element's refusal, so the
// position points into the array. An empty array gives an empty list.
Read<std::vector<std::string>> read_strings(const Node& node, Source source) {
  if (node.kind != Node::Kind::array) return wrong_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto text = read_string(item, source);
    if (!text) return std::unexpected(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// An object of texts; a name given twice keeps the later value.
Read<std::map<std::string, std::string>> read_environment(const Node& node, Source source) {
  if (node.kind != Node::Kind::object) return wrong_type(node, "a map");
  // Names are free here, so this does not go through read_record, which would refuse undeclared
  // and repeated ones.
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : node.members) {
    auto text = read_string(item, source);
    if (!text) return std::unexpected(std::move(text).error());
    // Members come in input order, so overwriting is what makes the later value win: A=1 followed
    // by A=2 gives A=2. A plain insert would keep the first. Each value is still checked, so an
    // earlier one that is not a string is refused even if a later one would replace it.
    out.insert_or_assign(name, std::move(*text));
  }
  return out;
}

// ---- Records ----------------------------------------------------------------------------

struct Member {
  // Compared with the decoded key exactly, including case. The position in the table is the index
  // given to the read callback, and also the element position in the array form.
  std::string_view name;
  // In the object form the member may be left out or be null. In the array form its place must
  // still be filled, with null if there is no value.
  bool optional = false;  // may be missing or null (read as absent)
};

// Reads a record's members in input order; `read(index, node)` reads one present member and
// returns its refusal, if any. Absent optional members are never handed to `read`.
template <std::size_t N, class F>
std::optional<Refusal> read_record(const Node& node, Source source, std::string_view expecting,
                                   const std::array<Member, N>& members, F&& read,
                                   std::size_t skip = 0) {
  // A plain list of names, needed for the lookup below and by rec::unknown_field, which takes the
  // known names for its message.
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = members[i].name;
  if (node.kind == Node::Kind::object) {
    // Names first: an undeclared or repeated name is refused whatever the values hold.
    std::array<bool, N> seen{};
    // Remembers the table index found for each input member, so the second pass can read values
    // without looking the names up again.
    std::vector<std::size_t> indices(node.members.size());
    for (std::size_t p = 0; p < node.members.size(); ++p) {
      const auto& name = node.members[p].first;
      // N means not found, since valid indices run from 0 to N - 1.
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) index = i;
      }
      if (index == N) return Refusal{rec::unknown_field(name, names), node.key_ends[p]};
      if (seen[index]) return Refusal{rec::duplicate_field(name), node.key_ends[p]};
      seen[index] = true;
      indices[p] = index;
    }
    // Values are read in the order of the input, not of the table, so the first bad value in the
    // text is the one reported. Missing members are looked for only afterwards, so a bad value is
    // reported ahead of a missing one.
    for (std::size_t p = 0; p < node.members.size(); ++p) {
      const Node& value = node.members[p].second;
      const std::size_t index = indices[p];
      // The caller's slot is left untouched, so an explicit null gives the same record as a
      // missing member. The name was already marked as seen above.
      if (members[index].optional && value.kind == Node::Kind::scalar && value.scalar().is_null())
        continue;
      if (auto refused = read(index, value)) return refused;
    }
    for (std::size_t i = 0; i < N; ++i) {
      // With several members missing, the first in table order is reported, and the stop is the
      // end of the object, where their absence becomes certain.
      if (!seen[i] && !members[i].optional) return Refusal{rec::missing_field(names[i]), node.end};
    }
    return std::nullopt;
  }
  if (node.kind == Node::Kind::array) {
    // Number of elements left after the skipped ones. Taking the minimum keeps the unsigned
    // subtraction from wrapping when the array is shorter than skip. For a tagged array of three
    // elements and skip 1, count is 2.
    const std::size_t count = node.items.size() - std::min(skip, node.items.size());
    for (std::size_t i = 0; i < N; ++i) {
      // Tested one position at a time, so a bad value in an earlier element is reported before the
      // short length. Optional members are no exception: an Adapter given as 8 elements is
      // refused, while 9 elements with null last are accepted.
      if (i >= count) {
        return Refusal{rec::invalid_length(count, std::string(expecting) + " with " +
                                                      std::to_string(N) +
                                                      (N == 1 ? " element" : " elements")),
                       node.end};
      }
      const Node& value = node.items[skip + i];
      if (members[i].optional && value.kind == Node::Kind::scalar && value.scalar().is_null())
        continue;
      if (auto refused = read(i, value)) return refused;
    }
    // Reached only after the N expected elements have been read without refusal, so surplus
    // elements matter last.
    if (count > N) {
      if (source == Source::text) {
        // The comma after the last expected element. With N = 2 and skip = 0, [a,b,c] uses
        // separators[1], the comma behind b, and stops one byte past it. It exists because count >
        // N means at least one more element follows.
        const std::size_t comma = node.separators[skip + N - 1];
        return Refusal{"trailing characters", comma + 1};
      }
      // The count in the message leaves out the skipped tag element, so it counts the variant's
      // own members.
      return Refusal{rec::invalid_length(count, "fewer elements in array"), node.end};
    }
    return std::nullopt;
  }
  return Refusal{"invalid type: " + describe(node) + ", expected " + std::string(expecting),
                 type_stop(node)};
}

// Stores the result of a member reader in `slot`, returning its refusal.
template <class T>
std::optional<Refusal> into(T& slot, Read<T>&& result) {
  // On a refusal the slot keeps its former value. The reader's result is moved in only when it
  // succeeded.
  if (!result) return std::move(result).error();
  slot = std::move(*result);
  return std::nullopt;
}
template <class T>
std::optional<Refusal> into(std::optional<T>& slot, Read<T>&& result) {
  // Overload for optional members. T is deduced from both arguments, so a std::optional<X> slot
  // with a Read<X> result does not fit the overload above and lands here.
  if (!result) return std::move(result).error();
  slot = std::move(*result);
  return std::nullopt;
}

// Shows the pattern of the record readers below: a static table of names, an out record filled by
// the callback, and a refusal that discards the partly filled record. A scope is accepted as an
// object with both names or as a two-element array, tenant_id first.
Read<Scope> read_scope(const Node& node, Source source) {
  static constexpr std::array<Member, 2> kMembers{{{"tenant_id"}, {"workspace_id"}}};
  Scope out;
  auto refused = read_record(node, source, "struct Scope", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               if (i == 0) return into(out.tenant_id, read_string(v, source));
                               return into(out.workspace_id, read_string(v, source));
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

Read<Target> read_target(const Node& node, Source source) {
  // The table order and the case numbers below must stay in step. A name added here without its
  // own case would fall into default and be stored as classification.
  static constexpr std::array<Member, 6> kMembers{{{"scope"},
                                                   {"revision_id"},
                                                   {"asset_id"},
                                                   {"endpoint"},
                                                   {"accepted"},
                                                   {"classification"}}};
  Target out;
  auto refused = read_record(node, source, "struct Target", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               switch (i) {
                                 case 0:
                                   // The nested record gets the same source, so a surplus element
                                   // inside the scope array of a text is also reported as trailing
                                   // characters.
                                   return into(out.scope, read_scope(v, source));
                                 case 1:
                                   return into(out.revision_id, read_string(v, source));
                                 case 2:
                                   return into(out.asset_id, read_string(v, source));
                                 case 3:
                                   return into(out.endpoint, read_string(v, source));
                                 case 4:
                                   return into(out.accepted, read_bool(v, source));
                                 default:
                                   return into(out.classification, read_string(v, source));
                               }
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

Read<LocalTarget> read_local_target(const Node& node, Source source) {
  // The order is also the element order of the array form, so moving an entry changes which arrays
  // are accepted even if the cases are moved along with it.
  static constexpr std::array<Member, 9> kMembers{
      {{"schema_version"}, {"kind"}, {"scope"}, {"binding_id"}, {"generation"},
       {"actor_id"}, {"device_id"}, {"session_id"}, {"classification"}}};
  LocalTarget out;
  auto refused = read_record(node, source, "struct LocalTarget", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               switch (i) {
                                 case 0:
                                   return into(out.schema_version, read_u32(v, source));
                                 case 1:
                                   return into(out.kind, read_string(v, source));
                                 case 2:
                                   return into(out.scope, read_scope(v, source));
                                 case 3:
                                   return into(out.binding_id, read_string(v, source));
                                 case 4:
                                   return into(out.generation, read_u64(v, source));
                                 case 5:
                                   return into(out.actor_id, read_string(v, source));
                                 case 6:
                                   return into(out.device_id, read_string(v, source));
                                 case 7:
                                   return into(out.session_id, read_string(v, source));
                                 default:
                                   return into(out.classification, read_string(v, source));
                               }
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// The whole value is held first; a Target is tried, then a LocalTarget, and neither's own
// refusal is reported.
Read<AuthorityTarget> read_target_choice(const Node& node, Source) {
  // The source is fixed to buffered because the choice treats the value as already held. At most
  // one attempt can succeed: Target needs exactly its 6 names or elements, LocalTarget its 9, and
  // neither has optional members.
  if (auto target = read_target(node, Source::buffered)) return AuthorityTarget(std::move(*target));
  if (auto local = read_local_target(node, Source::buffered))
    return AuthorityTarget(std::move(*local));
  // Both attempts' messages and offsets are dropped, so a small mistake deep inside a target shows
  // up as this general text, located at the end of the whole target.
  return refuse("data did not match any variant of untagged enum AuthorityTarget", node.end);
}

Read<Adapter> read_adapter(const Node& node, Source source) {
  // Only credential_handle is marked optional. The other eight must be present, though environment
  // may be an empty object.
  static constexpr std::array<Member, 9> kMembers{
      {{"id"}, {"executable"}, {"executable_digest"}, {"cwd"}, {"environment"},
       {"config_path"}, {"config_digest"}, {"config_mode"}, {"credential_handle", true}}};
  Adapter out;
  auto refused = read_record(node, source, "struct Adapter", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               switch (i) {
                                 case 0:
                                   return into(out.id, read_string(v, source));
                                 case 1:
                                   return into(out.executable, read_string(v, source));
                                 case 2:
                                   return into(out.executable_digest, read_string(v, source));
                                 case 3:
                                   return into(out.cwd, read_string(v, source));
                                 case 4:
                                   // The one member read as a map of free names. Repeated names
                                   // within it are accepted, while a repeated name in the adapter
                                   // itself is refused.
                                   return into(out.environment, read_environment(v, source));
                                 case 5:
                                   return into(out.config_path, read_string(v, source));
                                 case 6:
                                   return into(out.config_digest, read_string(v, source));
                                 case 7:
                                   return into(out.config_mode, read_string(v, source));
                                 default:
                                   return into(out.credential_handle, read_string(v, source));
                               }
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

Read<ProviderRule> read_provider_rule(const Node& node, Source source) {
  // redirects and classifications must both be arrays of strings; they may be empty but may not be
  // left out or null.
  static constexpr std::array<Member, 6> kMembers{{{"provider_id"},
                                                   {"model_id"},
                                                   {"endpoint"},
                                                   {"upstream"},
                                                   {"redirects"},
                                                   {"classifications"}}};
  ProviderRule out;
  auto refused = read_record(node, source, "struct ProviderRule", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               switch (i) {
                                 case 0:
                                   return into(out.provider_id, read_string(v, source));
                                 case 1:
                                   return into(out.model_id, read_string(v, source));
                                 case 2:
                                   return into(out.endpoint, read_string(v, source));
                                 case 3:
                                   return into(out.upstream, read_string(v, source));
                                 case 4:
                                   return into(out.redirects, read_strings(v, source));
                                 default:
                                   return into(out.classifications, read_strings(v, source));
                               }
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// Order and duplicates are kept as given, and an empty array gives an empty list. The first
// refused rule ends the read, with its own message and position.
Read<std::vector<ProviderRule>> read_provider_rules(const Node& node, Source source) {
  if (node.kind != Node::Kind::array) return wrong_type(node, "a sequence");
  std::vector<ProviderRule> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto rule = read_provider_rule(item, source);
    if (!rule) return std::unexpected(std::move(rule).error());
    out.push_back(std::move(*rule));
  }
  return out;
}

// Reads the form only: the digests are taken as strings of whatever content, and expires_at is a
// number that is not compared with a clock.
Read<Consent> read_consent(const Node& node, Source source) {
  static constexpr std::array<Member, 3> kMembers{
      {{"operation_digest"}, {"redacted_content_digest"}, {"expires_at"}}};
  Consent out;
  auto refused = read_record(node, source, "struct Consent", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               if (i == 0) return into(out.operation_digest, read_string(v, source));
                               if (i == 1)
                                 return into(out.redacted_content_digest, read_string(v, source));
                               return into(out.expires_at, read_u64(v, source));
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

Read<Authority> read_authority(const Node& node, Source source) {
  // Sixteen members, of which adapter and consent may be missing or null. The case numbers below
  // follow this order, with consent, index 15, handled by default.
  static constexpr std::array<Member, 16> kMembers{{{"schema"},
                                                    {"evaluator"},
                                                    {"normalization_version"},
                                                    {"scope"},
                                                    {"actor_id"},
                                                    {"device_id"},
                                                    {"membership_expires_at"},
                                                    {"device_status"},
                                                    {"issued_at"},
                                                    {"expires_at"},
                                                    {"policy_revision"},
                                                    {"policy_source"},
                                                    {"target"},
                                                    {"adapter", true},
                                                    {"providers"},
                                                    {"consent", true}}};
  Authority out;
  // Checks shape and number ranges only. Values such as schema, evaluator or device_status are
  // accepted as arbitrary strings, and the issue and expiry numbers are not compared with each
  // other.
  auto refused = read_record(
      node, source, "struct Authority", kMembers,
      [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
        switch (i) {
          case 0:
            return into(out.schema, read_string(v, source));
          case 1:
            return into(out.evaluator, read_string(v, source));
          case 2:
            return into(out.normalization_version, read_u32(v, source));
          case 3:
            return into(out.scope, read_scope(v, source));
          case 4:
            return into(out.actor_id, read_string(v, source));
          case 5:
            return into(out.device_id, read_string(v, source));
          case 6:
            return into(out.membership_expires_at, read_u64(v, source));
          case 7:
            return into(out.device_status, read_string(v, source));
          case 8:
            return into(out.issued_at, read_u64(v, source));
          case 9:
            return into(out.expires_at, read_u64(v, source));
          case 10:
            return into(out.policy_revision, read_u64(v, source));
          case 11:
            return into(out.policy_source, read_string(v, source));
          case 12:
            // The target carries no tag, so the choice between its two forms rests on which
            // record's members fit.
            return into(out.target, read_target_choice(v, source));
          case 13:
            return into(out.adapter, read_adapter(v, source));
          case 14:
            return into(out.providers, read_provider_rules(v, source));
          default:
            return into(out.consent, read_consent(v, source));
        }
      });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// ---- Tagged records ---------------------------------------------------------------------

// A tag value: the text of one of two variant names. Inside a command operation the stdin mode
// may also be the variant index.
enum class TagIndex { refuse, accept };

// Returns the index of the variant in names. A string is always judged as a name, so "1" is an
// unknown variant even where the number 1 would be accepted.
Read<std::size_t> read_tag(const Node& node, std::span<const std::string_view> names,
                           TagIndex index) {
  if (node.kind == Node::Kind::scalar && node.scalar().is_string()) {
    const auto& text = node.scalar().get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return refuse(rec::unknown_variant(text, names), node.end);
  }
  // Numbers count as a tag only where the caller allows them; otherwise they fall through to the
  // "variant identifier" refusal at the end.
  if (index == TagIndex::accept && node.kind == Node::Kind::scalar &&
      core::json::is_integer(node.scalar())) {
    // The number is compared in the form it is held in, so a negative one is caught by its own
    // test and not converted to a large unsigned value. With two names, 0 and 1 pass, while 2 and
    // -1 are refused.
    const bool in_range = node.scalar().is_number_unsigned()
                              ? node.scalar().get<std::uint64_t>() < names.size()
                              : (node.scalar().get<std::int64_t>() >= 0 &&
                                 node.scalar().get<std::int64_t>() < std::int64_t(names.size()));
    if (in_range) {
      return node.scalar().is_number_unsigned()
                 ? static_cast<std::size_t>(node.scalar().get<std::uint64_t>())
                 : static_cast<std::size_t>(node.scalar().get<std::int64_t>());
    }
    // The bound 2 is written into the message, so a tag list of another length would need this
    // text changed.
    return refuse(rec::invalid_value(node.scalar(), "variant index 0 <= i < 2"), node.end);
  }
  return wrong_type(node, "variant identifier");
}

// The tag and the other members of a tagged record, buffered in order. In the array form the
// tag is the first element and the rest stays an array (the variant reads it with skip = 1).
struct Tagged {
  // Index into the names given to read_tagged; callers compare it with 0 and treat the other value
  // as the second variant.
  std::size_t variant = 0;
  // For an object, the members without the tag; for an array, a copy of the whole node with the
  // tag still in front. Copied scalars may still point into the parsed value, which therefore has
  // to outlive this too.
  Node rest;
  // 1 for the array form and 0 for an object. It must be handed to read_record with rest, or the
  // tag would be read as the variant's first member.
  std::size_t skip = 0;
};

// Splits the tag from the content so the variant can be picked before its members are read. In an
// object the tag may stand anywhere. For a Stdin given as ["bounded", "d", 7] it returns variant 1
// and skip 1, after which digest is read from element 1 and bytes from element 2.
Read<Tagged> read_tagged(const Node& node, std::string_view tag,
                         std::span<const std::string_view> names, std::string_view expecting,
                         TagIndex index) {
  Tagged out;
  if (node.kind == Node::Kind::object) {
    bool found = false;
    out.rest.kind = Node::Kind::object;
    // The new node takes over the original extent, so a missing member found later is still placed
    // at the end of the real object.
    out.rest.start = node.start;
    out.rest.end = node.end;
    for (std::size_t p = 0; p < node.members.size(); ++p) {
      const auto& [name, value] = node.members[p];
      if (name == tag) {
        // Must be caught here, because tags are taken out of rest and read_record never sees them.
        if (found) return refuse(rec::duplicate_field(tag), node.key_ends[p]);
        found = true;
        auto variant = read_tag(value, names, index);
        if (!variant) return std::unexpected(std::move(variant).error());
        out.variant = *variant;
        continue;
      }
      // Other repeated or undeclared names are carried over unjudged, together with their key
      // offsets; read_record decides on them once the variant is known.
      out.rest.members.push_back(node.members[p]);
      out.rest.key_ends.push_back(node.key_ends[p]);
    }
    if (!found) return refuse(rec::missing_field(tag), node.end);
    return out;
  }
  if (node.kind == Node::Kind::array) {
    // An empty array has no first element to serve as the tag, so it gets the same refusal as an
    // object without one.
    if (node.items.empty()) return refuse(rec::missing_field(tag), node.end);
    auto variant = read_tag(node.items.front(), names, index);
    if (!variant) return std::unexpected(std::move(variant).error());
    out.variant = *variant;
    out.rest = node;
    out.skip = 1;
    return out;
  }
  return wrong_type(node, expecting);
}

// The order matters: read_stdin takes index 0 as closed, and inside a command operation the
// numbers 0 and 1 are accepted in place of these names.
constexpr std::array<std::string_view, 2> kStdinModes{"closed", "bounded"};
// Index 0 selects read_command and index 1 read_provider in read_operation.
constexpr std::array<std::string_view, 2> kOperationKinds{"command", "provider"};

// The index argument says whether a numeric mode is allowed; it is the only difference between a
// stdin inside a command and one read by itself.
Read<Stdin> read_stdin(const Node& node, TagIndex index) {
  auto tagged = read_tagged(node, "mode", kStdinModes, "internally tagged enum Stdin", index);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  if (tagged->variant == 0) {
    // The closed variant has no members; other members of an object are ignored.
    if (tagged->skip && tagged->rest.items.size() > 1)
      return refuse(rec::invalid_length(tagged->rest.items.size() - 1, "fewer elements in array"),
                    node.end);
    // So {"mode":"closed","bytes":5} is accepted with bytes dropped, while ["closed", 5] is
    // refused above with an invalid length of 1.
    return Stdin::closed();
  }
  static constexpr std::array<Member, 2> kMembers{{{"digest"}, {"bytes"}}};
  // Sets the mode; the empty digest and the zero are placeholders. Neither member is optional, so
  // both are overwritten before a successful return.
  Stdin out = Stdin::bounded({}, 0);
  auto refused = read_record(tagged->rest, Source::buffered, "struct variant Stdin::Bounded",
                             kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               if (i == 0) return into(out.digest, read_string(v, Source::buffered));
                               return into(out.bytes, read_u32(v, Source::buffered));
                             },
                             tagged->skip);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// Takes the already split tag and content. Everything inside is read as buffered, and the stops it
// yields are replaced in read_operation.
Read<CommandOperation> read_command(const Tagged& tagged) {
  static constexpr std::array<Member, 6> kMembers{{{"adapter"},
                                                   {"argv"},
                                                   {"target"},
                                                   {"stdin"},
                                                   {"timeout_seconds"},
                                                   {"output_limit_bytes"}}};
  constexpr Source b = Source::buffered;
  CommandOperation out;
  auto refused = read_record(tagged.rest, b, "struct variant Operation::Command", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               switch (i) {
                                 case 0:
                                   return into(out.adapter, read_adapter(v, b));
                                 case 1:
                                   return into(out.argv, read_strings(v, b));
                                 // Reads a plain Target, so the LocalTarget form that an
                                 // authority's target may take is refused here.
                                 case 2:
                                   return into(out.target, read_target(v, b));
                                 case 3:
                                   // The one caller that lets the mode be a number, so {"mode":0}
                                   // means closed here but is refused by Stdin::read.
                                   return into(out.standard_input, read_stdin(v, TagIndex::accept));
                                 case 4:
                                   return into(out.timeout_seconds, read_u32(v, b));
                                 default:
                                   return into(out.output_limit_bytes, read_u32(v, b));
                               }
                             },
                             tagged.skip);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// The same steps as read_command with another table. Here classification is a single string,
// unlike the list of classifications in a ProviderRule.
Read<ProviderOperation> read_provider(const Tagged& tagged) {
  static constexpr std::array<Member, 8> kMembers{
      {{"provider_id"}, {"model_id"}, {"endpoint"}, {"upstream"}, {"redirects"},
       {"classification"}, {"redacted_content_digest"}, {"fallback"}}};
  constexpr Source b = Source::buffered;
  ProviderOperation out;
  auto refused = read_record(tagged.rest, b, "struct variant Operation::Provider", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               switch (i) {
                                 case 0:
                                   return into(out.provider_id, read_string(v, b));
                                 case 1:
                                   return into(out.model_id, read_string(v, b));
                                 case 2:
                                   return into(out.endpoint, read_string(v, b));
                                 case 3:
                                   return into(out.upstream, read_string(v, b));
                                 case 4:
                                   return into(out.redirects, read_strings(v, b));
                                 case 5:
                                   return into(out.classification, read_string(v, b));
                                 case 6:
                                   return into(out.redacted_content_digest, read_string(v, b));
                                 default:
                                   return into(out.fallback, read_bool(v, b));
                               }
                             },
                             tagged.skip);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// The operation's content is held in full before its variant is read, so refusals inside it
// stop at its end.
Read<Operation> read_operation(const Node& node, Source) {
  // A refusal of the tag itself is passed on with its own stop, such as just past an unknown kind;
  // only refusals from the variant's members are moved to the end of the operation.
  auto tagged = read_tagged(node, "kind", kOperationKinds, "internally tagged enum Operation",
                            TagIndex::refuse);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  Operation out;
  if (tagged->variant == 0) {
    auto command = read_command(*tagged);
    // Keeps the message but replaces the offset found inside the command with the end of the whole
    // operation.
    if (!command) return refuse(std::move(command).error().message, node.end);
    out.variant = std::move(*command);
  } else {
    auto provider = read_provider(*tagged);
    if (!provider) return refuse(std::move(provider).error().message, node.end);
    out.variant = std::move(*provider);
  }
  return out;
}

Read<Request> read_request(const Node& node, Source source) {
  // prior_digest may be missing or null. As an array a request still needs three elements, the
  // last one null when there is no digest.
  static constexpr std::array<Member, 3> kMembers{
      {{"schema_version"}, {"operation"}, {"prior_digest", true}}};
  Request out;
  auto refused = read_record(node, source, "struct Request", kMembers,
                             [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
                               if (i == 0) return into(out.schema_version, read_u32(v, source));
                               if (i == 1) return into(out.operation, read_operation(v, source));
                               return into(out.prior_digest, read_string(v, source));
                             });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// ---- Entry points -----------------------------------------------------------------------

std::string located(std::string_view text, std::string message, std::size_t stop) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      // Never exceeds stop, because i is below stop; the subtraction below cannot wrap. A stop
      // directly after a newline gives column 0 of the new line.
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + " column " +
         std::to_string(stop - line_start);
}

template <class T, class F>
core::Result<T> from_text(std::string_view text, F&& read) {
  // Most texts read: a strict parse and a read of the parsed value, without a source tree. Only a
  // text that fails (or repeats a name, which an environment allows) is read again below, where
  // positions are known and the refusal is reported exactly.
  if (auto parsed = core::json::parse_located(text)) {
    // Parsed must stay alive during this call, as the tree points into it. Buffered wording would
    // be wrong for a text, so a refusal from this pass is dropped and worked out again from the
    // source.
    auto record = std::invoke(read, tree_of(*parsed), Source::buffered);
    if (record) return std::move(*record);
  }
  // Repeated names are judged by the records (an environment keeps the later value).
  core::json::ParseOptions options;
  // Lets a text with repeated names through the syntax check, so that {"A":"1","A":"2"} as an
  // environment reaches its reader. The merged value is not what gets read; the Scanner below goes
  // back to the text and sees both members.
  options.duplicates = core::json::DuplicateKeys::keep_last;
  auto parsed = core::json::parse_located(text, options);
  // Syntax errors carry their own line and column and end the read here, which also guarantees
  // that the Scanner only runs on accepted text.
  if (!parsed) {
    const auto& e = parsed.error();
    return core::fail(e.reason + " at line " + std::to_string(e.line) + " column " +
                      std::to_string(e.column));
  }
  const Node root = Scanner(text).value();
  auto record = std::invoke(read, root, Source::text);
  // The stop is an offset into this same text, so message and position belong together.
  if (!record) return core::fail(located(text, record.error().message, record.error().stop));
  return std::move(*record);
}

template <class T, class F>
core::Result<T> from_value(const Value& value, F&& read) {
  // The tree lives only for this call; the readers copy strings out of it, so the record does not
  // depend on the value afterwards.
  auto record = std::invoke(read, tree_of(value), Source::buffered);
  // Only the message is kept, since the offsets of a tree made from a value are zero or derived
  // from zero and mean nothing.
  if (!record) return core::fail(std::move(record).error().message);
  return std::move(*record);
}

Value strings_to_json(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as [], which read_strings
  // accepts, and not as null, which it refuses.
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

// ---- Scope, Envelope --------------------------------------------------------------------

core::Result<Scope> Scope::read(const Value& value) {
  // For values that are already parsed: refusals have no line and column. Names repeated in the
  // source text can no longer be noticed at this point.
  return from_value<Scope>(value, read_scope);
}

// For text: refusals end with a line and column, and repeated members are refused by name.
core::Result<Scope> Scope::parse(std::string_view text) {
  return from_text<Scope>(text, read_scope);
}

// Writes the object form, whatever form the scope was read from; the same holds for the other
// to_json methods here.
Value Scope::to_json() const {
  Value out = Value::object();
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  return out;
}

core::Result<Envelope> Envelope::read(const Value& value) {
  core::record::Reader r(value, "struct Envelope", {"key_id", "payload", "signature"});
  // Members of a braced initializer are evaluated from left to right, so the three strings are
  // requested in the listed order. They come back as plain values, so whether the read succeeded
  // is known only from finish.
  Envelope envelope{.key_id = r.string("key_id"),
                    .payload = r.string("payload"),
                    .signature = r.string("signature")};
  return r.finish(std::move(envelope));
}

core::Result<Envelope> Envelope::parse(std::string_view text) {
  // Uses the text entry point of core::record with Envelope::read, not the from_text above, so the
  // two-pass reading described there does not apply to envelopes.
  return core::record::from_text(text, Envelope::read);
}

Value Envelope::to_json() const {
  Value out = Value::object();
  out["key_id"] = key_id;
  out["payload"] = payload;
  out["signature"] = signature;
  return out;
}

// ---- Authority records ------------------------------------------------------------------

core::Result<Target> Target::read(const Value& value) {
  return from_value<Target>(value, read_target);
}

Value Target::to_json() const {
  Value out = Value::object();
  // Nested records are written by their own to_json, so a change to the scope's form is made in
  // one place.
  out["scope"] = scope.to_json();
  out["revision_id"] = revision_id;
  out["asset_id"] = asset_id;
  out["endpoint"] = endpoint;
  out["accepted"] = accepted;
  out["classification"] = classification;
  return out;
}

// Reads this one form directly, so its own refusal is reported, unlike in read_authority_target,
// where it is replaced by the general message.
core::Result<LocalTarget> LocalTarget::read(const Value& value) {
  return from_value<LocalTarget>(value, read_local_target);
}

Value LocalTarget::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["binding_id"] = binding_id;
  out["generation"] = generation;
  out["actor_id"] = actor_id;
  out["device_id"] = device_id;
  out["session_id"] = session_id;
  out["classification"] = classification;
  return out;
}

// Use this when the form is not known beforehand; the result holds a Target or a LocalTarget
// according to which one fits.
core::Result<AuthorityTarget> read_authority_target(const Value& value) {
  return from_value<AuthorityTarget>(value, read_target_choice);
}

// Writes no marker of which alternative is held. Reading the output back works because the two
// records have different member names.
Value authority_target_to_json(const AuthorityTarget& target) {
  return std::visit([](const auto& t) { return t.to_json(); }, target);
}

core::Result<Adapter> Adapter::read(const Value& value) {
  return from_value<Adapter>(value, read_adapter);
}

Value Adapter::to_json() const {
  Value out = Value::object();
  out["id"] = id;
  out["executable"] = executable;
  out["executable_digest"] = executable_digest;
  out["cwd"] = cwd;
  // Created as an object first, so an empty environment is written as {} and passes
  // read_environment.
  Value env = Value::object();
  for (const auto& [name, value] : environment) env[name] = value;  // std::map: ascending
  out["environment"] = std::move(env);
  out["config_path"] = config_path;
  out["config_digest"] = config_digest;
  out["config_mode"] = config_mode;
  // An absent handle is written as null and not left out. The reader takes null as absent, so the
  // record survives a round trip.
  out["credential_handle"] = credential_handle ? Value(*credential_handle) : Value(nullptr);
  return out;
}

core::Result<ProviderRule> ProviderRule::read(const Value& value) {
  return from_value<ProviderRule>(value, read_provider_rule);
}

Value ProviderRule::to_json() const {
  Value out = Value::object();
  out["provider_id"] = provider_id;
  out["model_id"] = model_id;
  out["endpoint"] = endpoint;
  out["upstream"] = upstream;
  out["redirects"] = strings_to_json(redirects);
  out["classifications"] = strings_to_json(classifications);
  return out;
}

core::Result<Consent> Consent::read(const Value& value) {
  return from_value<Consent>(value, read_consent);
}

Value Consent::to_json() const {
  Value out = Value::object();
  out["operation_digest"] = operation_digest;
  out["redacted_content_digest"] = redacted_content_digest;
  out["expires_at"] = expires_at;
  return out;
}

// The refusal wording depends on the text form: a surplus array element is "trailing characters"
// here but an invalid length in the read below.
core::Result<Authority> Authority::parse(std::string_view text) {
  return from_text<Authority>(text, read_authority);
}

core::Result<Authority> Authority::read(const Value& value) {
  return from_value<Authority>(value, read_authority);
}

// Keys are assigned in the order of the table in read_authority. A new member has to be added
// there, in its switch and here, or written records would be refused or lose data.
Value Authority::to_json() const {
  Value out = Value::object();
  out["schema"] = schema;
  out["evaluator"] = evaluator;
  out["normalization_version"] = normalization_version;
  out["scope"] = scope.to_json();
  out["actor_id"] = actor_id;
  out["device_id"] = device_id;
  out["membership_expires_at"] = membership_expires_at;
  out["device_status"] = device_status;
  out["issued_at"] = issued_at;
  out["expires_at"] = expires_at;
  out["policy_revision"] = policy_revision;
  out["policy_source"] = policy_source;
  out["target"] = authority_target_to_json(target);
  out["adapter"] = adapter ? adapter->to_json() : Value(nullptr);
  // An explicit array, so that an authority without providers writes [], as the reader requires an
  // array here.
  Value rules = Value::array();
  for (const auto& rule : providers) rules.push_back(rule.to_json());
  out["providers"] = std::move(rules);
  out["consent"] = consent ? consent->to_json() : Value(nullptr);
  return out;
}

// ---- Request records --------------------------------------------------------------------

core::Result<Stdin> Stdin::read(const Value& value) {
  // The lambda fits read_stdin to the reader signature and settles that a mode must be given by
  // name here.
  return from_value<Stdin>(value,
                           [](const Node& node, Source) { return read_stdin(node, TagIndex::refuse); });
}

Value Stdin::to_json() const {
  Value out = Value::object();
  // Leaves out digest and bytes even if they hold something, as the closed variant has no members.
  if (mode == Mode::closed) {
    out["mode"] = "closed";
    return out;
  }
  out["mode"] = "bounded";
  out["digest"] = digest;
  out["bytes"] = bytes;
  return out;
}

core::Result<Operation> Operation::read(const Value& value) {
  return from_value<Operation>(value, read_operation);
}

// Writes the kind next to the operation's own members in one flat object, the layout that
// read_tagged takes apart again.
Value Operation::to_json() const {
  Value out = Value::object();
  if (const auto* c = command()) {
    out["kind"] = "command";
    out["adapter"] = c->adapter.to_json();
    out["argv"] = strings_to_json(c->argv);
    out["target"] = c->target.to_json();
    out["stdin"] = c->standard_input.to_json();
    out["timeout_seconds"] = c->timeout_seconds;
    out["output_limit_bytes"] = c->output_limit_bytes;
    return out;
  }
  // Dereferenced without a test: once command() has returned null, the operation is taken to hold
  // a provider. A further alternative would need its own branch before this line.
  const auto& p = *provider();
  out["kind"] = "provider";
  out["provider_id"] = p.provider_id;
  out["model_id"] = p.model_id;
  out["endpoint"] = p.endpoint;
  out["upstream"] = p.upstream;
  out["redirects"] = strings_to_json(p.redirects);
  out["classification"] = p.classification;
  out["redacted_content_digest"] = p.redacted_content_digest;
  out["fallback"] = p.fallback;
  return out;
}

core::Result<Request> Request::read(const Value& value) {
  // Reads the operation with the same reader as Operation::read, so both accept the same forms.
  return from_value<Request>(value, read_request);
}

core::Result<Request> Request::parse(std::string_view text) {
  return from_text<Request>(text, read_request);
}

Value Request::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["operation"] = operation.to_json();
  // As with the other optional members, absence is written as null, which read_request skips,
  // leaving the field empty.
  out["prior_digest"] = prior_digest ? Value(*prior_digest) : Value(nullptr);
  return out;
}

}  // namespace orvex_terminal_policy::model
