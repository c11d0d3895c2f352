// m2lk-batch beside the inputs: each model's output beside it, then its
// companion skins', as m2lk writes them.
#include "batch/roles.h"
#include "batch/run.h"

namespace m2lk::batch {

namespace {

// Whether a model's companion skins are to be converted.
enum class skinRule { unknown, convert, leave };

skinRule ruleOf(bool convertSkins) { return convertSkins ? skinRule::convert : skinRule::leave; }

// Beside the inputs: the model itself, converted, judged up to date, or in
// a dry run listed.
skinRule takeModel(run& r, const job& j, const std::string& output) {
  if (judge(r, modelRole(), j.input, j.info, output) != judged::toConvert) return skinRule::unknown;
  if (!r.o.dryRun) return ruleOf(writeOne(r, modelRole(), j.input, output, false).convertSkins);
  modelPlan plan = planModel(j.input, j.info.size, false);
  const std::string& why = plan.why;
  modelLayout layout = plan.layout;
  if (layout == modelLayout::lk) {
    tell(r.rep, {.what = status::passedOver,
                 .role = modelRole(),
                 .input = &j.input,
                 .output = &output,
                 .reason = why});
  } else if (layout != modelLayout::cata) {
    refuse(r.rep, modelRole(), j.input, output, j.input,
           why); // refused for its layout, as a run says
  } else {
    wouldWrite(r, modelRole(), j.input, output, false);
  }
  return ruleOf(convertsCompanionSkins(layout));
}

// Beside the inputs: a model, then each of its companion skins that no
// other path of this folder has taken, as m2lk converts them.
void convertBeside(run& r, const job& j) {
  skinRule skins = j.convertIt ? takeModel(r, j, outputOf(r, j.input, j.where)) : skinRule::unknown;
  if (skins == skinRule::leave) return;
  for (std::size_t k = 0; k < j.skins.size(); ++k) {
    const std::string& skin = j.skins[k];
    fileInfo info = inspectFile(skin);
    if (info.kind == pathKind::missing) continue;
    std::string skinOutput = outputPath(skin);
    const bool ownName = k < 8 && (j.skinsOwnNames >> k & 1u) != 0;
    if (claimBeside(r.skins, {j.folder, info.id}, nameOf(skin), ownName) == claimResult::again)
      continue;
    if (judge(r, skinRole(j.input), skin, info, skinOutput) != judged::toConvert) continue;
    if (skins == skinRule::unknown)
      skins = ruleOf(convertsCompanionSkins(planModel(j.input, j.info.size, false).layout));
    if (skins == skinRule::leave) break;
    if (r.o.dryRun) {
      if (info.kind != pathKind::regular || info.size > 0)
        wouldWrite(r, skinRole(j.input), skin, skinOutput, false);
    } else {
      writeOne(r, skinRole(j.input), skin, skinOutput, false);
    }
  }
}

// Beside the inputs nothing is prepared, and nothing is left to finish.
int prepare(run&, const std::vector<std::string>&) { return -1; }
int finish(run&) { return -1; }

} // namespace

const destination besideInputs{.prepare = prepare, .take = convertBeside, .finish = finish};

} // namespace m2lk::batch
