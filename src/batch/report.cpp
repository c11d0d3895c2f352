#include "batch/report.h"

#include "batch/json.h"
#include "batch/paths.h"
#include "common/printable.h"

namespace m2lk::batch {

const char* kindName(fileType type) { return type == fileType::model ? "model" : "skin"; }

std::string localeText(std::uint16_t locale) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x0000";
  for (int i = 0; i < 4; ++i) text[5 - i] = digits[(locale >> (4 * i)) & 0xF];
  return text;
}

namespace {

// The JSON printer: one line of --json. `input` or `output` may be missing
// (null): a PATH's or a folder's failure has no output, a removal no
// input, an archive's entry without a name no output (and its `block`
// instead).
void reportJsonLine(const reporter& r, const char* kind, const std::string* input,
                    const std::string* output, const char* status, const std::string& reason,
                    std::uint64_t bytes, const std::string* model, const std::uint32_t* block,
                    const std::uint16_t* locale, const std::vector<std::string>* missing) {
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
  if (missing) {
    line += ",\"missing\":[";
    for (std::size_t i = 0; i < missing->size(); ++i) {
      if (i > 0) line += ',';
      appendJsonString(line, (*missing)[i]);
    }
    line += ']';
  }
  line += ",\"bytes\":" + std::to_string(bytes) + "}";
  printLine(r.p, std::move(line));
}

// The text printer's line for a file written (or to be).
std::string arrowLine(const std::string& input, const std::string& output) {
  return printable(input) + " -> " + printable(output);
}

// One model or skin more converted, or file copied (in a dry run: that would be).
void countWritten(const reporter& r, const fileRole& role, bool copied) {
  if (copied) {
    r.p.counts.copies.fetch_add(1);
    if (role.orphan()) r.p.counts.orphans.fetch_add(1);
  } else {
    (role.type == fileType::model ? r.p.counts.models : r.p.counts.skins).fetch_add(1);
  }
}

} // namespace

const char* statusName(status s) {
  switch (s) {
  case status::converted:
    return "converted";
  case status::copied:
    return "copied";
  case status::wouldConvert:
    return "would-convert";
  case status::wouldCopy:
    return "would-copy";
  case status::passedOver:
    return "passed-over";
  case status::upToDate:
    return "up-to-date";
  case status::failed:
    return "failed";
  case status::deleted:
    return "deleted";
  case status::wouldDelete:
    return "would-delete";
  case status::replaced:
    return "replaced";
  case status::wouldReplace:
    return "would-replace";
  case status::carriedOver:
    return "carried-over";
  case status::wouldCarryOver:
    return "would-carry-over";
  case status::notWritten:
    return "not-written";
  case status::written:
    return "written";
  case status::wouldWrite:
    return "would-write";
  case status::incomplete:
    return "incomplete";
  }
  return "";
}

namespace {

// An archive's entry as the lines of text name it: by its name, or for one
// without a name by its block in the older archive.
std::string entryText(const outcome& e) {
  if (e.output) return printable(*e.output);
  return "an entry without a name (block " + std::to_string(e.block.value_or(0)) + ")";
}

// The line of text an outcome is told by on standard output, where the
// options ask for one; empty for none.
std::string textLine(const options& o, const outcome& e) {
  switch (e.what) {
  case status::converted:
  case status::copied:
    return o.verbose ? arrowLine(*e.input, *e.output) : std::string();
  case status::wouldConvert:
  case status::wouldCopy:
    return e.entryLine ? printable(*e.output) : arrowLine(*e.input, *e.output);
  case status::upToDate:
    // A dry run says that the archive would be left.
    return e.kind && std::string_view(e.kind) == "archive" && o.dryRun
               ? printable(*e.output) + ": up to date, left as it is"
               : std::string();
  case status::deleted:
  case status::wouldDelete:
    return o.dryRun || o.verbose ? "deleting " + printable(*e.output) : std::string();
  case status::replaced:
  case status::wouldReplace:
    if (e.what == status::replaced && !o.verbose) return {};
    return "replacing " + entryText(e) +
           (e.locale ? " (locale " + localeText(*e.locale) + ")" : std::string());
  case status::wouldCarryOver:
    return "carrying over " + entryText(e);
  default:
    return {};
  }
}

} // namespace

namespace {

// With --from, a file of the staging folder is named by its game name: its
// path below that folder, '\' between names.
bool shownAsGameName(const progress& p, const std::string* path, std::string& shown) {
  if (p.staged.empty() || !path || path->compare(0, p.staged.size(), p.staged) != 0) return false;
  shown = path->substr(p.staged.size());
  for (char& c : shown)
    if (isSeparator(c)) c = '\\';
  return true;
}

void tellAsIs(const reporter& r, const outcome& e);

} // namespace

void tell(const reporter& r, const outcome& e) {
  std::string input, failedAt, model;
  const bool renamesInput = shownAsGameName(r.p, e.input, input);
  const bool renamesFailed = shownAsGameName(r.p, e.failedAt, failedAt);
  const bool renamesModel = shownAsGameName(r.p, e.role.model, model);
  if (!renamesInput && !renamesFailed && !renamesModel) return tellAsIs(r, e);
  outcome shown = e;
  if (renamesInput) shown.input = &input;
  if (renamesFailed) shown.failedAt = &failedAt;
  if (renamesModel) shown.role.model = &model;
  tellAsIs(r, shown);
}

namespace {

void tellAsIs(const reporter& r, const outcome& e) {
  progress& p = r.p;
  const bool file = e.kind == nullptr;
  switch (e.what) {
  case status::converted:
  case status::wouldConvert:
  case status::copied:
  case status::wouldCopy:
    if (file) countWritten(r, e.role, e.what == status::copied || e.what == status::wouldCopy);
    break;
  case status::passedOver:
    // A model already in the lk layout, told with -v as a note.
    if (file && e.role.type == fileType::model && !e.role.other) {
      p.counts.lk.fetch_add(1);
      if (r.o.verbose) reportNote(p, *e.input, e.reason);
    }
    break;
  case status::upToDate:
    if (file) p.counts.upToDate.fetch_add(1);
    break;
  case status::failed:
    if (e.unread) p.counts.unread.fetch_add(1);
    reportFailure(p,
                  e.failedAt ? *e.failedAt
                  : e.input  ? *e.input
                             : *e.output,
                  e.said.empty() ? e.reason : e.said);
    break;
  case status::deleted:
  case status::wouldDelete:
    p.counts.removed.fetch_add(1);
    break;
  case status::incomplete:
    if (!r.o.json) reportNote(p, *e.input, e.reason);
    break;
  default:
    break;
  }
  if (!r.o.json) {
    std::string line = textLine(r.o, e);
    if (!line.empty()) printLine(p, std::move(line));
    return;
  }
  const std::uint32_t* block = e.block ? &*e.block : nullptr;
  const std::uint16_t* locale = e.locale ? &*e.locale : nullptr;
  reportJsonLine(r, file ? e.role.kind() : e.kind, e.input, e.output, statusName(e.what), e.reason,
                 e.bytes, file ? e.role.model : nullptr, block, locale, e.missing);
}

} // namespace

void refuse(const reporter& r, const fileRole& role, const std::string& input,
            const std::string& output, const std::string& path, const std::string& reason) {
  tell(r, {.what = status::failed,
           .role = role,
           .input = &input,
           .output = &output,
           .reason = reason,
           .failedAt = &path});
}

void fail(const reporter& r, const fileRole& role, const std::string& input,
          const std::string& output, const std::string& path, const std::string& reason) {
  tell(r, {.what = status::failed,
           .role = role,
           .input = &input,
           .output = &output,
           .reason = reason,
           .failedAt = &path,
           .unread = true});
}

void failPath(const reporter& r, const char* kind, const std::string& path,
              const std::string& reason) {
  tell(r, {.what = status::failed, .kind = kind, .input = &path, .reason = reason, .unread = true});
}

std::string writtenNote(const fileRole& role) {
  return role.orphan() ? "without its model: copied as it is" : std::string();
}

} // namespace m2lk::batch
