// Cedar values: ordering, construction of sets and records, and their text in messages.
#include <algorithm>
#include <cstdio>

#include "core/utf8.h"
#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar::detail {

namespace {

// Blocks of finished evaluations, kept per thread so that the next evaluation does not fault
// fresh pages in; bounded so an unusually large input does not pin its memory.
struct BlockCache {
  std::vector<std::pair<std::byte*, std::size_t>> blocks;
  std::size_t bytes = 0;
  ~BlockCache() {
    for (auto& b : blocks) ::operator delete(b.first, std::align_val_t(alignof(std::max_align_t)));
  }
};
thread_local BlockCache block_cache;
constexpr std::size_t kCacheLimit = 4u << 20;
constexpr std::size_t kFirstBlock = 64u << 10;

int cmp_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int cmp_num(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Arena::~Arena() {
  for (const Block& b : blocks_) {
    if (block_cache.bytes + b.size <= kCacheLimit) {
      block_cache.blocks.emplace_back(b.data, b.size);
      block_cache.bytes += b.size;
    } else {
      ::operator delete(b.data, std::align_val_t(alignof(std::max_align_t)));
    }
  }
}

void* Arena::grow(std::size_t bytes, std::size_t align) {
  std::size_t want = std::max(bytes + align, blocks_.empty() ? kFirstBlock : size_ * 2);
  Block block{nullptr, 0};
  for (std::size_t k = 0; k < block_cache.blocks.size(); ++k) {
    if (block_cache.blocks[k].second >= bytes + align) {
      block = {block_cache.blocks[k].first, block_cache.blocks[k].second};
      block_cache.bytes -= block.size;
      block_cache.blocks.erase(block_cache.blocks.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
  }
  if (!block.data) {
    block.data =
        static_cast<std::byte*>(::operator new(want, std::align_val_t(alignof(std::max_align_t))));
    block.size = want;
  }
  blocks_.push_back(block);
  base_ = block.data;
  size_ = block.size;
  used_ = 0;
  return allocate(bytes, align);
}

int compare(const Value& a, const Value& b) {
  if (a.type != b.type) return cmp_num(static_cast<int>(a.type), static_cast<int>(b.type));
  switch (a.type) {
    case Type::Bool:
      return cmp_num<int>(a.b, b.b);
    case Type::Long:
    case Type::Decimal:
    case Type::Datetime:
    case Type::Duration:
      return cmp_num(a.n, b.n);
    case Type::String:
      return cmp_bytes(a.str(), b.str());
    case Type::Entity: {
      int c = cmp_bytes(a.entity->type, b.entity->type);
      return c != 0 ? c : cmp_bytes(a.entity->id, b.entity->id);
    }
    case Type::Set: {
      const auto& x = a.set->items;
      const auto& y = b.set->items;
      if (x.size() != y.size()) return cmp_num(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        int c = compare(x[i], y[i]);
        if (c != 0) return c;
      }
      return 0;
    }
    case Type::Record: {
      const auto& x = *a.record;
      const auto& y = *b.record;
      if (x.keys.size() != y.keys.size()) return cmp_num(x.keys.size(), y.keys.size());
      for (std::size_t i = 0; i < x.keys.size(); ++i) {
        int c = cmp_bytes(x.keys[i], y.keys[i]);
        if (c != 0) return c;
      }
      for (std::size_t i = 0; i < x.values.size(); ++i) {
        int c = compare(x.values[i], y.values[i]);
        if (c != 0) return c;
      }
      return 0;
    }
    case Type::Ip: {
      const IpAddr& x = *a.ip;
      const IpAddr& y = *b.ip;
      if (x.v6 != y.v6) return cmp_num<int>(x.v6, y.v6);
      int c = std::memcmp(x.bytes, y.bytes, 16);
      if (c != 0) return c < 0 ? -1 : 1;
      return cmp_num(x.prefix, y.prefix);
    }
  }
  return 0;
}

Value make_set(Arena& arena, std::vector<Value>& items) {
  std::sort(items.begin(), items.end(),
            [](const Value& x, const Value& y) { return compare(x, y) < 0; });
  items.erase(std::unique(items.begin(), items.end(),
                          [](const Value& x, const Value& y) { return compare(x, y) == 0; }),
              items.end());
  auto* data = arena.make<SetData>();
  data->items = arena.copy(std::span<const Value>(items));
  Value v;
  v.type = Type::Set;
  v.set = data;
  return v;
}

Value make_record(Arena& arena, std::span<const std::string_view> keys,
                  std::span<const Value> values) {
  auto* data = arena.make<RecordData>();
  data->keys = arena.copy(keys);
  data->values = arena.copy(values);
  Value v;
  v.type = Type::Record;
  v.record = data;
  return v;
}

std::string type_name(const Value& v) {
  switch (v.type) {
    case Type::Bool:
      return "bool";
    case Type::Long:
      return "long";
    case Type::String:
      return "string";
    case Type::Entity:
      return "(entity of type `" + std::string(v.entity->type) + "`)";
    case Type::Set:
      return "set";
    case Type::Record:
      return "record";
    case Type::Decimal:
      return "decimal";
    case Type::Ip:
      return "ipaddr";
    case Type::Datetime:
      return "datetime";
    case Type::Duration:
      return "duration";
  }
  return "";
}

std::string entity_display(const EntityUid& e) {
  std::string out(e.type);
  out += "::\"";
  std::size_t i = 0;
  bool first = true;
  while (i < e.id.size()) {
    char32_t c = next_char(e.id, i);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (display_escapes(c, first)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          core::utf8::append(out, c);
        }
    }
    first = false;
  }
  out += '"';
  return out;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 ? 4 : (b >= 0xE0 ? 3 : 2);
  char32_t c = b & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace orvex_terminal_policy::cedar::detail
