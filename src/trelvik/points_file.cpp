/*
 * Turns the CSV text of a point list into checked PointSpec records, or into one error naming the
 * first fault. LoadPoints reads the bytes and hands them to ParsePoints, which cuts them into
 * lines and gives each line that is not blank to splitFields. The first such line fixes which
 * field belongs to which column; the later ones become one point each. Nothing is kept between
 * calls, and a fault anywhere means no list at all.
 */
#include "trelvik/points_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "core/strf.h"

namespace trelvik {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

enum class Column { Point, Type, Min, Max };

struct ColumnName {
  std::string_view name;
  Column column;
};
constexpr ColumnName kColumns[] = {
    {"point", Column::Point}, {"type", Column::Type}, {"min", Column::Min}, {"max", Column::Max}};

// Folds only A to Z, whatever the locale; other bytes must match exactly. The length test comes
// first, so b[i] stays in range.
bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The fields of one line (its end already taken off), or what is wrong with it.
core::Result<std::vector<std::string>> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  // Each turn reads one field and stops at a comma or the line's end. A comma at the very end
  // brings one more turn, so "A/B,RealQ," gives three fields, the last empty.
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          // A doubled quote stands for one and does not end the field: "a""b" in quotes reads as
          // a"b.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += line[i++];
      }
      // The field being read is not in the list yet, hence size() + 1 for a number counted from 1.
      if (!closed) return core::fail(core::strf("field %zu: a quote is not closed", fields.size() + 1));
      while (i < line.size() && blank(line[i])) ++i;
      if (i < line.size() && line[i] != ',')
        return core::fail(core::strf("field %zu: text after the closing quote", fields.size() + 1));
    } else {
      const std::size_t start = i;
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"')
          return core::fail(core::strf("field %zu: a quote inside an unquoted field (quote the whole field, "
                                       "doubling the quote)",
                                       fields.size() + 1));
        ++i;
      }
      // Blanks are cut only from unquoted fields; those inside quotes belong to the field.
      std::size_t end = i;
      while (end > start && blank(line[end - 1])) --end;
      field.assign(line.substr(start, end - start));
    }
    // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not count as negative
    // and fall below 0x20. A tab inside a field is refused here, while tabs around it were dropped
    // above.
    for (unsigned char c : field) {
      if (c < 0x20 || c == 0x7F)
        return core::fail(core::strf("field %zu: a control character (0x%02X)", fields.size() + 1, c));
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) return fields;
    ++i;  // the comma
  }
}

// from_chars takes no leading plus sign, so one is removed first. It must consume the whole text,
// so "5MW" is no number, and the infinities and NaN that it can read are refused as bounds.
std::optional<double> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Walks the same range of values as ICCPTypeByName, so the error message offers the names that
// function accepts.
std::string typeNames() {
  std::string out;
  for (int t = 1; t <= static_cast<int>(tase2::ICCPType::StateExtended); ++t) {
    if (!out.empty()) out += ", ";
    out += tase2::String(static_cast<tase2::ICCPType>(t));
  }
  return out + ", State (as StateQ)";
}

}  // namespace

std::optional<tase2::ICCPType> ICCPTypeByName(std::string_view name) {
  // A state value is one octet with its flags in it: the shape read as StateQ.
  if (sameWord(name, "State")) return tase2::ICCPType::StateQ;
  // The spelling comes from tase2::String. Value 0 is left out, and the last value tried is
  // StateExtended: a type numbered above it would need a new bound here and in typeNames.
  for (int t = 1; t <= static_cast<int>(tase2::ICCPType::StateExtended); ++t) {
    const auto type = static_cast<tase2::ICCPType>(t);
    if (sameWord(tase2::String(type), name)) return type;
  }
  return std::nullopt;
}

core::Result<std::vector<PointSpec>> ParsePoints(std::string_view text, std::string_view file) {
  const std::string fileName(file);
  auto at = [&](int line, const std::string& what) {
    return core::fail(core::strf("%s:%d: %s", fileName.c_str(), line, what.c_str()));
  };
  if (text.size() > kMaxPointsFileBytes)
    return core::fail(core::strf("%s: larger than %zu MiB", fileName.c_str(), kMaxPointsFileBytes >> 20));
  // Left in place, the mark would stick to the first column name and the header would be refused.
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());

  std::vector<Column> columns;
  std::vector<PointSpec> points;
  std::unordered_map<std::string, int> seen;  // "DOMAIN/ITEM" → its line
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    // When the last line has no line feed, nl is npos: substr then takes the rest and the text
    // becomes empty, which ends the loop.
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Must come before the blank test, or an empty CRLF line would not be skipped; on other lines
    // the CR would end up in the last field.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

    auto fields = splitFields(line);
    if (!fields) return at(lineNo, fields.error().text());

    // An empty list means the header has not been read. splitFields returns at least one field, so
    // a header that passes leaves columns filled and this branch runs once.
    if (columns.empty()) {
      for (const auto& name : *fields) {
        const ColumnName* found = nullptr;
        for (const auto& c : kColumns)
          if (sameWord(c.name, name)) found = &c;
        if (found == nullptr)
          return at(lineNo, core::strf("header: unknown column %s (point, type, min, max)", core::quote(name).c_str()));
        if (std::find(columns.begin(), columns.end(), found->column) != columns.end())
          return at(lineNo, core::strf("header: column %s twice", std::string(found->name).c_str()));
        columns.push_back(found->column);
      }
      if (std::find(columns.begin(), columns.end(), Column::Point) == columns.end())
        return at(lineNo, "header: no point column (the first line names the columns: point,type,min,max)");
      continue;
    }

    // Keeps columns[i] below in range. Fewer fields are fine: the missing ones count as empty.
    if (fields->size() > columns.size())
      return at(lineNo, core::strf("%zu fields, the header names %zu", fields->size(), columns.size()));
    if (points.size() >= kMaxPoints) return at(lineNo, core::strf("more than %zu points", kMaxPoints));
    PointSpec p;
    p.Line = lineNo;
    std::string pointText;
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const std::string& f = (*fields)[i];
      switch (columns[i]) {
        case Column::Point:
          pointText = f;
          break;
        case Column::Type:
          if (f.empty()) break;
          p.Type = ICCPTypeByName(f);
          if (!p.Type) return at(lineNo, core::strf("unknown type %s (%s)", core::quote(f).c_str(), typeNames().c_str()));
          break;
        case Column::Min:
        case Column::Max: {
          if (f.empty()) break;
          auto v = number(f);
          const char* which = columns[i] == Column::Min ? "min" : "max";
          if (!v) return at(lineNo, core::strf("%s %s is not a number", which, core::quote(f).c_str()));
          (columns[i] == Column::Min ? p.Min : p.Max) = *v;
          break;
        }
      }
    }
    // Also catches a line too short to reach the point column.
    if (pointText.empty()) return at(lineNo, "empty point");
    // Only the first slash splits: "ICC1/A/B" is item "A/B" in domain "ICC1".
    const std::size_t slash = pointText.find('/');
    if (slash == std::string::npos)
      return at(lineNo, core::strf("point %s has no \"/\" (DOMAIN/ITEM)", core::quote(pointText).c_str()));
    p.Ref = mms::ObjectRef{pointText.substr(0, slash), pointText.substr(slash + 1)};
    if (p.Ref.Domain.empty() || p.Ref.Item.empty())
      return at(lineNo, core::strf("point %s: the domain and the item must both be named (DOMAIN/ITEM)",
                                   core::quote(pointText).c_str()));
    // Reading a select variable selects its device: a checkout never does that.
    if (tase2::IsSelectVariable(p.Ref.Item))
      return at(lineNo, core::strf("point %s is the select variable of a device: reading it would select the device",
                                   core::quote(pointText).c_str()));
    if (p.Min && p.Max && *p.Min > *p.Max) return at(lineNo, core::strf("min %g is above max %g", *p.Min, *p.Max));
    // emplace leaves an existing entry alone, so it->second is the line of the first one. The key
    // is the text as written, so case counts here.
    if (auto [it, fresh] = seen.emplace(pointText, lineNo); !fresh)
      return at(lineNo, core::strf("point %s twice (first on line %d)", core::quote(pointText).c_str(), it->second));
    points.push_back(std::move(p));
  }
  if (columns.empty())
    return at(std::max(lineNo, 1), "no header (the first line names the columns: point,type,min,max)");
  if (points.empty()) return at(lineNo, "no points after the header");
  return points;
}

core::Result<std::vector<PointSpec>> LoadPoints(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::strf("%s: cannot be opened", path.c_str()));
  std::string text;
  char buf[65536];
  // A short read fails but still leaves its bytes in buf, so gcount decides: 70000 bytes arrive as
  // 65536 and then 4464, and the next read brings 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked at each block, so an oversized file is dropped soon after the limit instead of being
    // read whole.
    if (text.size() > kMaxPointsFileBytes)
      return core::fail(core::strf("%s: larger than %zu MiB", path.c_str(), kMaxPointsFileBytes >> 20));
  }
  // The normal end of the file also sets the fail bit, so only bad() tells a read error apart.
  if (in.bad()) return core::fail(core::strf("%s: cannot be read", path.c_str()));
  return ParsePoints(text, path);
}

}  // namespace trelvik
