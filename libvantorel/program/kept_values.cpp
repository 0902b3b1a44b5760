/*
 * Checks and repairs the text inside JSON values that leave a script run, and estimates the memory
 * those values hold. sequence_at measures one well-formed UTF-8 sequence, and is_utf8, as_utf8 and
 * make_utf8 build on it to test a string, to replace bad bytes with U+FFFD, and to repair a whole
 * tree. unkeepable walks a value depth-first on an explicit Frame stack, so deeply nested input
 * cannot exhaust the native stack, and path_of turns that stack into a "$.a[2]" location for its
 * messages. held_bytes walks values the same way to add up a rough size.
 */
#include "kept_values.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vantorel::program::detail {

namespace {

// The length of the UTF-8 sequence that begins at text[at], or 0 when none does: overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8.
std::size_t sequence_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Callers keep at below text.size(), so the lead byte can always be read; later bytes are read
  // only after the room check below.
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte's range depends on the lead: E0 needs A0..BF (no overlong three-byte
  // forms), ED allows 80..9F (no surrogates), F0 needs 90..BF, and F4 allows 80..8F (nothing past
  // U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if (lead == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    // Leads 80..C1 (continuation bytes and overlong two-byte starts) and F5..FF begin no sequence.
    return 0;
  }
  // The room check comes first, so a sequence cut off by the end of the text is refused before any
  // byte past the end is read.
  if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether text[at] begins the three bytes a script runtime writes for a lone surrogate, which
// stand for one character.
bool surrogate_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // ED followed by A0..BF and a continuation byte is a surrogate in UTF-8 form, which sequence_at
  // refuses; as_utf8 uses this to replace all three bytes with a single U+FFFD.
  return text.size() - at >= 3 && byte(at) == 0xED && byte(at + 1) >= 0xA0 &&
         (byte(at + 2) & 0xC0) == 0x80;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = sequence_at(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// The index-th member of `object`: an ordered object keeps its members in a vector.
const json::object_t::value_type& member_at(const json& object, std::size_t index) {
  // index must be below the object's size, and nothing here checks it.
  return *(object.get_ref<const json::object_t&>().begin() + static_cast<std::ptrdiff_t>(index));
}

// A container being walked, and the index of its next member.
struct Frame {
  const json* node;
  // next - 1 is the member last handed to reach, which is what path_of reads.
  std::size_t next = 0;
};

bool is_identifier(std::string_view name) {
  auto word = [](char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
  };
  if (name.empty() || !word(name[0], true)) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return word(c, false); });
}

// "$.name[3]": where the walk stands, the member last taken from each frame.
std::string path_of(const std::vector<Frame>& frames) {
  std::string path = "$";
  for (const Frame& frame : frames) {
    // A frame not yet stepped into is the container just reached, so the path ends at its parent's
    // member; for {"a":[1,"x"]} at "x", frames {root next=1, array next=2} give "$.a[1]".
    if (frame.next == 0) break;
    const std::size_t index = frame.next - 1;
    if (frame.node->is_array()) {
      path += "[" + std::to_string(index) + "]";
    } else {
      const std::string name = as_utf8(member_at(*frame.node, index).first);
      // Names pass through as_utf8, so even a bad name prints; a name that is not an identifier is
      // quoted as JSON, as in $["a b"].
      path += is_identifier(name) ? "." + name : "[" + json(name).dump() + "]";
    }
  }
  return path;
}

constexpr const char* kNotUnicode =
    " is not Unicode text (a string with a lone surrogate, say); keep only well-formed strings in "
    "what a run returns";

}  // namespace

std::optional<std::string> unkeepable(const json& value, int max_depth) {
  std::vector<Frame> frames;
  // Looks at one value the walk reached; pushes a container.
  auto reach = [&](const json& item) -> std::optional<std::string> {
    if (item.is_string()) {
      if (!is_utf8(item.get_ref<const std::string&>())) {
        return "the string at " + path_of(frames) + kNotUnicode;
      }
    } else if (item.is_array() || item.is_object()) {
      // This counts the containers already open, so with max_depth 2 [[1]] is kept but [[[]]] is
      // refused, because the third container finds two frames.
      if (frames.size() >= static_cast<std::size_t>(max_depth)) {
        return "it nests arrays and objects more than " + std::to_string(max_depth) +
               " levels deep; flatten it or send the inner part as text";
      }
      frames.push_back(Frame{&item});
    }
    return std::nullopt;
  };
  if (auto why = reach(value)) return why;
  while (!frames.empty()) {
    // reach may push onto frames and reallocate it, so top is not used after reach is called.
    Frame& top = frames.back();
    if (top.next == top.node->size()) {
      frames.pop_back();
      continue;
    }
    // next advances before reach runs, so a message built from path_of names this very member.
    const std::size_t index = top.next++;
    const json* item;
    if (top.node->is_array()) {
      item = &(*top.node)[index];
    } else {
      const auto& member = member_at(*top.node, index);
      if (!is_utf8(member.first)) return "a member name at " + path_of(frames) + kNotUnicode;
      item = &member.second;
    }
    if (auto why = reach(*item)) return why;
  }
  return std::nullopt;
}

std::string as_utf8(std::string_view text) {
  // Well-formed text is copied unchanged.
  if (is_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = sequence_at(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // A lone surrogate's three bytes become one U+FFFD, and any other bad byte is replaced on
      // its own, so the bytes a, FF, b become a, U+FFFD, b.
      at += surrogate_at(text, at) ? 3 : 1;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

void make_utf8(json& value) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      std::string& text = item->get_ref<std::string&>();
      if (!is_utf8(text)) text = as_utf8(text);
    } else if (item->is_array()) {
      // Strings change in place, and children are pushed only after their parent is handled, so
      // every pointer waiting in pending stays valid.
      for (json& element : *item) pending.push_back(&element);
    } else if (item->is_object()) {
      auto& members = item->get_ref<json::object_t&>();
      if (std::any_of(members.begin(), members.end(),
                      [](const auto& member) { return !is_utf8(member.first); })) {
        // Names that become equal after repair collapse into one, with the later member replacing
        // the earlier one in renamed.
        json::object_t renamed;
        for (auto& [name, member] : members) renamed[as_utf8(name)] = std::move(member);
        members = std::move(renamed);
      }
      // These pointers are pushed after the rename, so they aim into the new storage.
      for (auto& [name, member] : members) pending.push_back(&member);
    }
  }
}

std::size_t held_bytes(const json& value) {
  // What a value, a string's text and a member's name cost beside their bytes, roughly.
  constexpr std::size_t kTextBytes = 32, kMemberBytes = 64;
  std::size_t bytes = 0;
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* item = pending.back();
    pending.pop_back();
    // For {"ab":"xyz"} this gives 2 × sizeof(json), plus 64 + 2 for the name and 32 + 3 for the
    // text.
    bytes += sizeof(json);
    if (item->is_string()) {
      bytes += kTextBytes + item->get_ref<const std::string&>().size();
    } else if (item->is_array()) {
      for (const json& element : *item) pending.push_back(&element);
    } else if (item->is_object()) {
      for (const auto& [name, member] : item->get_ref<const json::object_t&>()) {
        bytes += kMemberBytes + name.size();
        pending.push_back(&member);
      }
    }
  }
  return bytes;
}

}  // namespace vantorel::program::detail
