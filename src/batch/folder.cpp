// m2lk-batch --into DIR: the tree to pack written below DIR, and with
// --delete what no input maps to removed from it.
#include "batch/prune.h"
#include "batch/roles.h"
#include "batch/run.h"
#include "batch/walk.h"

#include "common/printable.h"

namespace m2lk::batch {

namespace {

folderState& stateOf(run& r) { return std::get<folderState>(r.state); }

// Under --into: one file written below DIR, its folders made first (only
// now, so that no folder is made for a file that is not written).
void writeInto(run& r, const fileRole& role, const std::string& input, const fileInfo& info,
               const std::string& output, bool copied) {
  // In a dry run the folders are looked at and taken as made.
  std::string where, reason;
  if (!prepareOutput(stateOf(r).into, output, where, reason)) {
    fail(r.rep, role, input, output, where, reason);
    return;
  }
  if (!r.o.dryRun) {
    writeOne(r, role, input, output, copied);
  } else if (copied || role.type != fileType::skin || info.kind != pathKind::regular ||
             info.size > 0) {
    wouldWrite(r, role, input, output, copied); // an empty skin is passed over, not written
  }
}

// Under --into, a model whose output's folders stand already (another file
// of the run made or found them): converted at once, its plan told by its
// conversion, so that its head is read once. True when that tells all
// (converted, or failed to be read or written); false when the plan is the
// model's to act on: lk (passed over by the conversion) or refused, so that
// nothing is written of it but as that says.
bool convertedAtOnce(run& r, const job& j, const std::string& output, modelPlan& plan) {
  std::string where, reason;
  if (!prepareOutput(stateOf(r).into, output, where, reason, true)) return false;
  fileResult f = attemptOne(r, modelRole(), j.input, output, false);
  if (f.status == fileStatus::passedOver) {
    // Only a model already in the lk layout is passed over by its conversion.
    plan.what = r.o.convertedOnly ? fate::passOver : fate::copy;
    plan.layout = modelLayout::lk;
    plan.why = f.reason;
    return false;
  }
  if (f.status == fileStatus::failed) {
    plan = planModel(j.input, j.info.size, r.o.convertedOnly);
    if (plan.what != fate::convert) return false; // refused for its head, as its plan says
  }
  plan.what = fate::convert;
  reportOne(r, modelRole(), j.input, output, false, f);
  return true;
}
// Under --into: a model and its skins converted, or copied when the model is
// already lk, its animation files copied with it; nothing of a refused model.
// (An archive's files are gathered instead, and judged as a whole at the end.)
void convertInto(run& r, const job& j) {
  // The model's plan, made once, when the first of its files is to be written.
  modelPlan plan;
  const std::string& why = plan.why;
  auto decide = [&] {
    if (plan.what == fate::unknown) plan = planModel(j.input, j.info.size, r.o.convertedOnly);
    return plan.what;
  };
  std::string output = outputOf(r, j.input, j.where);
  judged model = judge(r, modelRole(), j.input, j.info, output, updateRule::byTime, true);
  const updateRule companions =
      model == judged::upToDate ? updateRule::byTime : updateRule::withModel;
  if (model == judged::toConvert && !r.o.dryRun && convertedAtOnce(r, j, output, plan)) {
    // Converted, or failed for a reason its plan does not give: its skins follow.
  } else if (model == judged::toConvert) {
    switch (decide()) {
    case fate::refuse:
      refuse(r.rep, modelRole(), j.input, output, j.input, why);
      return;
    case fate::passOver:
      tell(r.rep, {.what = status::passedOver,
                   .role = modelRole(),
                   .input = &j.input,
                   .output = &output,
                   .reason = why});
      return;
    default:
      writeInto(r, modelRole(), j.input, j.info, output, plan.what == fate::copy);
    }
  }
  for (std::size_t k = 0; k < j.skins.size(); ++k) {
    const std::string& skin = j.skins[k];
    const fileInfo& info = j.skinInfos[k];
    std::string skinOutput = outputOf(r, skin, j.where);
    if (judge(r, skinRole(j.input), skin, info, skinOutput, companions, true) != judged::toConvert)
      continue;
    fate now = decide();
    if (now == fate::refuse || now == fate::passOver) return;
    writeInto(r, skinRole(j.input), skin, info, skinOutput, now == fate::copy);
  }
  for (std::size_t k = 0; k < j.extras.size(); ++k) {
    const std::string& extra = j.extras[k];
    const fileInfo& info = j.extraInfos[k];
    std::string extraOutput = outputOf(r, extra, j.where);
    if (judge(r, otherRole(), extra, info, extraOutput, companions, true) != judged::toConvert)
      continue;
    if (decide() == fate::refuse) return;
    writeInto(r, otherRole(), extra, info, extraOutput, true);
  }
}

// Under --into: a file that is no model's, copied as it is.
void copyInto(run& r, const job& j) {
  std::string output = outputOf(r, j.input, j.where);
  const fileRole role = j.orphanSkin ? orphanRole() : otherRole();
  if (judge(r, role, j.input, j.info, output,
            j.orphanSkin ? updateRule::byContent : updateRule::byTime, true) != judged::toConvert)
    return;
  writeInto(r, role, j.input, j.info, output, true);
}
// --delete: below each place in DIR that a folder PATH maps to, what no
// input maps to, and what --exclude does not keep.
void removeOthers(run& r, const std::vector<std::string>& places,
                  const std::unordered_set<fileId, fileIdHash>& folders) {
  pruneEvents e;
  e.mapped = [&](const std::string& path) { return r.outputs.into.count(caseKey(path)) > 0; };
  e.kept = [&](const std::string& path, const std::string& below, bool isFolder) {
    if (isExcluded(r.excluded, below, isFolder)) return true;
    fileInfo info = inspectFile(path);
    if (info.kind == pathKind::missing) return false;
    return isFolder ? folders.count(info.id) > 0 : r.inputs.count(info.id) > 0;
  };
  e.removed = [&](const std::string& path, bool isFolder) {
    tell(r.rep, {.what = r.o.dryRun ? status::wouldDelete : status::deleted,
                 .kind = isFolder ? "folder" : "file",
                 .output = &path});
  };
  e.failed = [&](const std::string& path, const std::string& reason) {
    tell(r.rep, {.what = status::failed, .kind = "file", .output = &path, .reason = reason});
  };
  for (const std::string& place : places) pruneTree(place, r.o.dryRun, e);
}

// Before anything is written: DIR checked (no output may land on an input,
// --delete may not remove inputs), made, and locked, so that one run at a
// time writes there. A dry run writes nothing and takes no lock.
int prepare(run& r, const std::vector<std::string>& paths) {
  const options& o = r.o;
  progress& p = r.p;
  folderState& f = r.state.emplace<folderState>();
  f.info = inspectFile(o.into);
  if (f.info.kind != pathKind::missing && f.info.kind != pathKind::directory) {
    reportFailure(p, o.into, "not a folder, which --into takes");
    return 2;
  }
  std::string inside = outputsOverInputs(paths, o.into, o.relative);
  if (inside.empty()) inside = intoIsAPath(paths, f.info);
  if (!inside.empty()) {
    reportFailure(p, o.into, "outputs written there would replace inputs of " + inside);
    return 2;
  }
  if (o.deleteOthers) {
    std::string holder = deleteAmongInputs(paths, intoAndParents(o.into));
    if (!holder.empty()) {
      reportFailure(p, o.into,
                    "--delete would remove inputs: it lies inside " + holder +
                        ", whose files there are not walked as inputs");
      return 2;
    }
    std::string held = deleteOverOthers(paths, f.info);
    if (!held.empty()) {
      reportFailure(p, o.into,
                    "--delete would remove files of it that are no outputs of this run: it "
                    "holds " +
                        held + ", a folder this run walks");
      return 2;
    }
  }
  f.clean = f.info.kind == pathKind::directory;
  if (!f.clean && !o.dryRun) {
    std::string where, reason;
    if (!makeOutputFolder(o.into, where, reason)) {
      reportFailure(p, where, reason);
      return 1;
    }
    f.info = inspectFile(o.into);
  }
  f.into.prefix = withSeparator(o.into);
  f.into.dryRun = o.dryRun;
  r.top = f.into.prefix;
  if (!o.dryRun && !lockFor(r, o.into, o.into, "waiting for another run writing into it")) return 1;
  return -1;
}

// Before the walk: a DIR that stood already swept of the temporary files
// that an interrupted run left there.
void start(run& r) {
  if (!stateOf(r).clean) return;
  walkEvents outputs{[](const std::string&, const std::string&, const std::vector<entry>&) {},
                     [&](const std::string& dir, const std::string& reason) {
                       failPath(r.rep, "folder", dir, reason);
                     },
                     // With copies, any name is one m2lk writes there.
                     r.o.convertedOnly ? isTemporaryAmongOutputs : isTemporaryAmongCopies,
                     [&](const std::string& path) { staleTemporary(r, path); },
                     {}};
  walkTree(r.o.into, outputs);
}

// DIR, where it lies inside a PATH, is not walked for models; met by the
// walk only where it has another name (a bind mount of this folder), it is
// no place --delete may remove from.
bool ownsFolder(run& r, const std::string& path) {
  folderState& f = stateOf(r);
  if (f.info.kind != pathKind::directory) return false;
  fileInfo info = inspectFile(path);
  if (info.kind != pathKind::directory || !(info.id == f.info.id)) return false;
  if (r.o.deleteOthers && f.amongInputs.empty()) f.amongInputs = path;
  return true;
}

void take(run& r, const job& j) {
  if (j.copy) {
    copyInto(r, j);
  } else {
    convertInto(r, j);
  }
}

// Once every job is taken: with --delete, what no input maps to removed.
int finish(run& r) {
  const options& o = r.o;
  if (!o.deleteOthers) return -1;
  folderState& f = stateOf(r);
  if (!f.amongInputs.empty()) {
    failPath(r.rep, "folder", o.into,
             "nothing deleted: --delete would remove inputs, since it is " + f.amongInputs +
                 " by another name, whose files there are not walked as inputs");
  } else if (mayRemove(r, o.into)) {
    std::vector<std::string> places; // what folder PATHs map to in DIR
    for (const placement& where : r.walked) places.push_back(placeInto(r.top, where, o.into));
    removeOthers(r, places, r.folders);
  }
  return -1;
}

} // namespace

const destination intoFolder{.packs = true,
                             .prepare = prepare,
                             .start = start,
                             .ownsFolder = ownsFolder,
                             .take = take,
                             .finish = finish};

} // namespace m2lk::batch
