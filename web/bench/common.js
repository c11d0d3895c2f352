// What the page's benchmarks share: their numeric options, medians, and the
// list of what a run leaves open (its page's server, its browser), closed
// when the run ends or the script stops.

// The number after `name` on the command line, or `fallback`.
export const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// `closing` stands where the tests' support takes a test (its after()).
export function closers() {
  const open = [];
  return {
    closing: {after: (f) => open.push(f)},
    add: (f) => open.push(f),
    // Every one closed, the last opened first; one that fails to close
    // keeps none of the others open.
    async closeAll() {
      while (open.length) {
        try {
          await open.pop()();
        } catch {}
      }
    },
  };
}
