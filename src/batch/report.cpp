#include "batch/report.h"

#include "batch/json.h"
#include "common/printable.h"

namespace m2lk::batch {

const char* kindName(fileType type) { return type == fileType::model ? "model" : "skin"; }

std::string localeText(std::uint16_t locale) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x0000";
  for (int i = 0; i < 4; ++i) text[5 - i] = digits[(locale >> (4 * i)) & 0xF];
  return text;
}

void reportJsonLine(const reporter& r, const char* kind, const std::string* input,
                    const std::string* output, const char* status, const std::string& reason,
                    std::uint64_t bytes, const std::string* model, const std::uint32_t* block,
                    const std::uint16_t* locale) {
  if (!r.o.json) return;
  auto field = [](std::string& line, const char* name, const std::string* value) {
    line += name;
    if (value) {
      appendJsonString(line, *value);
    } else {
      line += "null";
    }
  };
  std::string line;
  field(line, "{\"input\":", input);
  field(line, ",\"output\":", output);
  line += ",\"kind\":\"";
  line += kind;
  line += "\",\"status\":\"";
  line += status;
  line += '"';
  if (model) field(line, ",\"model\":", model);
  if (block) line += ",\"block\":" + std::to_string(*block);
  if (locale) line += ",\"locale\":\"" + localeText(*locale) + '"';
  if (!reason.empty()) {
    line += ",\"reason\":";
    appendJsonString(line, reason);
  }
  line += ",\"bytes\":" + std::to_string(bytes) + "}";
  printLine(r.p, std::move(line));
}

void reportJson(const reporter& r, const fileRole& role, const std::string& input,
                const std::string& output, const char* status, const std::string& reason,
                std::uint64_t bytes) {
  reportJsonLine(r, role.kind(), &input, &output, status, reason, bytes, role.model);
}

void refuse(const reporter& r, const fileRole& role, const std::string& input,
            const std::string& output, const std::string& path, const std::string& reason) {
  reportFailure(r.p, path, reason);
  reportJson(r, role, input, output, "failed", reason, 0);
}

void fail(const reporter& r, const fileRole& role, const std::string& input,
          const std::string& output, const std::string& path, const std::string& reason) {
  r.p.counts.unread.fetch_add(1);
  refuse(r, role, input, output, path, reason);
}

void failPath(const reporter& r, const char* kind, const std::string& path,
              const std::string& reason) {
  r.p.counts.unread.fetch_add(1);
  reportFailure(r.p, path, reason);
  reportJsonLine(r, kind, &path, nullptr, "failed", reason, 0);
}

std::string arrowLine(const std::string& input, const std::string& output) {
  return printable(input) + " -> " + printable(output);
}

void countWritten(const reporter& r, const fileRole& role, bool copied) {
  if (copied) {
    r.p.counts.copies.fetch_add(1);
    if (role.orphan()) r.p.counts.orphans.fetch_add(1);
  } else {
    (role.type == fileType::model ? r.p.counts.models : r.p.counts.skins).fetch_add(1);
  }
}

std::string writtenNote(const fileRole& role) {
  return role.orphan() ? "without its model: copied as it is" : std::string();
}

} // namespace m2lk::batch
