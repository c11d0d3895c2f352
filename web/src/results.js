// The results of a run, as a tree a person can read at the size of a real
// drop: problems first (refused, then passed over), each model with its
// skins under it, every path once and relative to what was dropped, and the
// whole list one stop of the Tab key, walked with the arrow keys.

const statusWords = {
  converted: 'Converted',
  passedOver: 'Passed over',
  refused: 'Refused',
  leftAlone: 'Left alone',
  leftOut: 'Left out',
  copied: 'Copied',
  cancelled: 'Not converted',
};
// Lower comes first.
const rank = {refused: 0, passedOver: 1, leftAlone: 1, leftOut: 1, cancelled: 2, converted: 3, copied: 3};

const plural = (n, word) => `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;

/** "N models and M skins", as m2lk-batch counts them, from the items' roles. */
export function summaryWords(roles) {
  const models = roles.filter((r) => r === 'model').length;
  return `${plural(models, 'model')} and ${plural(roles.length - models, 'skin')}`;
}

function size(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 2 ** 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 2 ** 20).toFixed(1)} MiB`;
}

function span(className, text) {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

function line(index, item, result, shown) {
  const li = document.createElement('li');
  li.id = `result-${index}`;
  li.setAttribute('role', 'treeitem');
  li.dataset.path = item.path;
  li.dataset.status = result.status;
  const row = document.createElement('div');
  row.className = 'line';
  row.append(span('status', `${statusWords[result.status]}: `), span('path', shown));
  if (result.status === 'converted') {
    row.append(` (${size(result.output.size)})`);
    if (result.output.kept) {
      // A download of its own; the list, not the link, takes the focus.
      const a = document.createElement('a');
      a.href = '#';
      a.tabIndex = -1;
      a.dataset.output = String(index);
      a.download = result.output.name.slice(result.output.name.lastIndexOf('/') + 1);
      a.textContent = 'download';
      a.setAttribute('aria-label', `Download ${a.download}`);
      row.append(' ', a);
    }
  } else {
    row.append(span('reason', `: ${result.reason}`));
  }
  li.append(row);
  return li;
}

/**
 * Fills `list` with the results, a few hundred groups a task so that the
 * page's thread is never held long; stops if `current()` turns false.
 */
export async function showResults(list, items, results, current) {
  const groups = new Map();
  items.forEach((item, i) => {
    if (!groups.has(item.group)) groups.set(item.group, []);
    groups.get(item.group).push(i);
  });
  const ordered = [...groups.values()]
    .map((members) => ({members, rank: Math.min(...members.map((i) => rank[results[i].status]))}))
    .sort((a, b) => a.rank - b.rank); // stable: plan order within a rank
  list.hidden = false;
  list.removeAttribute('aria-activedescendant');
  for (let at = 0; at < ordered.length; at += 200) {
    if (at > 0) {
      // A frame between chunks, so that each is laid out on its own (a
      // page out of view draws no frames, and goes on after a while).
      await new Promise((resolve) => {
        requestAnimationFrame(() => setTimeout(resolve, 0));
        setTimeout(resolve, 100);
      });
      if (!current()) return;
    }
    const chunk = [];
    for (const {members, rank: r} of ordered.slice(at, at + 200)) {
      const [head, ...skins] = members;
      const top = line(head, items[head], results[head], items[head].path);
      if (r <= 1) top.dataset.problem = '';
      if (skins.length) {
        // A skin lies in its model's folder: its name alone says where.
        const folder = items[head].path.slice(0, items[head].path.lastIndexOf('/') + 1);
        const group = document.createElement('ul');
        group.setAttribute('role', 'group');
        for (const i of skins) group.append(line(i, items[i], results[i], items[i].path.slice(folder.length)));
        top.setAttribute('aria-expanded', 'true');
        top.append(group);
      }
      chunk.push(top);
    }
    list.append(...chunk);
  }
}

// One Tab stop for the list: the arrow keys, Home and End move a marked
// line, Enter takes its download.
export function walkable(list) {
  const lines = () => [...list.querySelectorAll('[role="treeitem"]')].filter((li) => li.offsetParent !== null);
  const mark = (li) => {
    list.querySelector('.active')?.classList.remove('active');
    if (!li) return list.removeAttribute('aria-activedescendant');
    li.classList.add('active');
    list.setAttribute('aria-activedescendant', li.id);
    li.querySelector('.line').scrollIntoView({block: 'nearest'});
  };
  list.addEventListener('focus', () => {
    const active = list.querySelector('.active');
    if (!active || active.offsetParent === null) mark(lines()[0]);
  });
  list.addEventListener('keydown', (event) => {
    const all = lines();
    if (!all.length) return;
    const at = all.indexOf(list.querySelector('.active'));
    const to = {ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1, PageDown: at + 10, PageUp: at - 10}[event.key];
    if (to !== undefined) {
      event.preventDefault();
      mark(all[Math.max(0, Math.min(all.length - 1, to))]);
    } else if (event.key === 'Enter' && at >= 0) {
      all[at].querySelector(':scope > .line a')?.click();
    }
  });
}
