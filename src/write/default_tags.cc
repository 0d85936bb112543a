#include "write/default_tags.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace zx {
namespace {

void append_escaped_tag_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ',' || c == '=' || c == ' ' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

// Whether a tag key as written in a line (escapes included) names `name`. A backslash escapes
// a comma, an equals sign, a blank or a backslash; before anything else it stands for itself.
bool key_names(std::string_view raw, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char next = raw[i + 1];
      if (next == ',' || next == '=' || next == ' ' || next == '\\') {
        c = next;
        ++i;
      }
    }
    if (j >= name.size() || name[j] != c) return false;
    ++j;
  }
  return j == name.size();
}

// One line of a body: where it ends, and where its measurement and tag keys are when the
// measurement and tag set could be read.
struct Line {
  size_t end = 0;              // the line feed that ends it, or the body's size
  bool readable = false;       // measurement and tag set read, a field set follows
  size_t measurement_end = 0;  // where the tags (or the blank before the fields) begin
  std::vector<std::string_view> keys;
};

// Scans from `i` to the end of the unescaped element that stops at one of `stops` or at a line
// feed; returns that position (or the body's size).
size_t element_end(std::string_view body, size_t i, const char* stops) {
  while (i < body.size()) {
    char c = body[i];
    if (c == '\n') return i;
    if (c == '\\') {
      // An escaped line feed still ends the line.
      if (i + 1 < body.size() && body[i + 1] != '\n') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (std::strchr(stops, c) && c != 0) return i;
    ++i;
  }
  return i;
}

// From inside the field set to the line feed that ends the line: line feeds inside quoted
// string values belong to the line.
size_t line_end(std::string_view body, size_t i) {
  bool quoted = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '\\') {
      if (i + 1 < body.size() && body[i + 1] != '\n') ++i;
    } else if (c == '"' && i > 0 && body[i - 1] == '=') {
      quoted = true;
    } else if (c == '\n') {
      return i;
    }
  }
  return body.size();
}

void scan_line(std::string_view body, size_t start, Line& line) {
  line.readable = false;
  line.keys.clear();
  size_t n = body.size();
  auto unreadable = [&](size_t from) {
    size_t lf = body.find('\n', from);
    line.end = lf == std::string_view::npos ? n : lf;
  };
  if (start >= n || body[start] == '\n' || body[start] == '#' || body[start] == ' ' || body[start] == '\t' ||
      body[start] == '\r') {
    return unreadable(start);
  }
  size_t i = element_end(body, start, ", ");
  if (i == start || i >= n || (body[i] != ',' && body[i] != ' ')) return unreadable(start);
  line.measurement_end = i;
  while (body[i] == ',') {
    size_t key_start = i + 1;
    size_t eq = element_end(body, key_start, ",= ");
    if (eq == key_start || eq >= n || body[eq] != '=') return unreadable(start);
    size_t value_end = element_end(body, eq + 1, ", ");
    if (value_end >= n || (body[value_end] != ',' && body[value_end] != ' ')) return unreadable(start);
    line.keys.push_back(body.substr(key_start, eq - key_start));
    i = value_end;
  }
  // body[i] is the blank before the field set, which must not be empty.
  if (i + 1 >= n || body[i + 1] == '\n' || body[i + 1] == ' ') return unreadable(start);
  line.end = line_end(body, i + 1);
  line.readable = true;
}

}  // namespace

DefaultTags::DefaultTags(const StringMap& given) {
  for (const auto& [name, value] : given) {
    if (name.empty()) continue;
    Tag tag;
    tag.name = name;
    tag.escaped.reserve(name.size() + value.size() + 4);
    tag.escaped.push_back(',');
    append_escaped_tag_text(tag.escaped, name);
    tag.escaped.push_back('=');
    append_escaped_tag_text(tag.escaped, value);
    tags.push_back(std::move(tag));
  }
}

HttpBody add_default_tags(std::string_view body, const DefaultTags& defaults) {
  if (defaults.empty() || body.empty()) return HttpBody(body);
  size_t added_per_line = 0;
  for (const auto& tag : defaults.tags) added_per_line += tag.escaped.size();
  size_t lines = 1;
  for (char c : body) lines += c == '\n';
  // Room for every line to receive every tag; trimmed to what was written.
  constexpr size_t kMax = std::numeric_limits<size_t>::max() / 2;
  if (added_per_line != 0 && lines > (kMax - body.size()) / added_per_line) throw std::bad_alloc();
  HttpBody out(body.size() + lines * added_per_line);
  char* to = out.data();
  auto copy = [&](std::string_view piece) {
    if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  };
  Line line;
  size_t start = 0;
  for (;;) {
    scan_line(body, start, line);
    if (line.readable) {
      copy(body.substr(start, line.measurement_end - start));
      for (const auto& tag : defaults.tags) {
        bool carried = false;
        for (std::string_view key : line.keys) {
          if (key_names(key, tag.name)) {
            carried = true;
            break;
          }
        }
        if (!carried) copy(tag.escaped);
      }
      copy(body.substr(line.measurement_end, line.end - line.measurement_end));
    } else {
      copy(body.substr(start, line.end - start));
    }
    if (line.end >= body.size()) break;
    copy("\n");
    start = line.end + 1;
    if (start == body.size()) break;
  }
  out.truncate(static_cast<size_t>(to - out.data()));
  return out;
}

}  // namespace zx
