// m2lk: converts M2 models and their companion skins from the cata layout to
// the lk layout, in memory, with the WebAssembly build of the m2lk library.
//
// Every function is synchronous and ready as soon as the module is imported.
// The conversions are the m2lk command's, byte for byte, and a refused input
// gives the reason the command prints after "m2lk: PATH: ".

/** The library's version, "MAJOR.MINOR.PATCH". */
export const version: string;

/** The two kinds of file: a model (`.m2`) and a companion skin (`.skin`). */
export type FileKind = 'model' | 'skin';

/**
 * A model's layout, told by its first 8 bytes (the signature at 0 and the
 * 32-bit little-endian version at 4):
 * - `cata`: "MD20", versions 265 to 272: converted;
 * - `lk`: "MD20", version 264: already in the lk layout, left as it is with
 *   its skins (passed over, not a failure);
 * - `older`: "MD20", a version below 264: refused, its skins left alone;
 * - `later`: "MD20", a version above 272: refused;
 * - `chunked`: "MD21", the later chunked layout: refused;
 * - `notM2`: any other signature, or fewer than 8 bytes: refused.
 */
export type ModelLayout = 'cata' | 'lk' | 'older' | 'later' | 'chunked' | 'notM2';

/** Thrown for an input that is not converted. */
export class M2lkError extends Error {
  name: 'M2lkError';
  /** Why, in one line for a person: the reason m2lk prints after "m2lk: PATH: ". Also the message. */
  reason: string;
  /**
   * True when m2lk passes the input over, writing nothing for it and reporting
   * no failure: a model already in the lk layout (`layout` is `'lk'`), or an
   * empty skin (0 bytes; m2lk passes over a missing or empty skin without a
   * word, and `reason` then is the in-memory one, "too short: 0 bytes, ...").
   * False for a refusal, which m2lk reports as a failure.
   */
  passedOver: boolean;
  /**
   * For a model: its layout, from its first 8 bytes. Its companion skins are
   * to be converted when `convertsCompanionSkins(layout)` is true (as they are
   * after a damaged cata model, or one of a later layout), and left alone
   * when it is false (an lk or an older model). Absent for a skin.
   */
  layout?: ModelLayout;
  /**
   * For makeArchive, archiveLayout and writeArchiveTo: the index of the file
   * refused (or, for writeArchiveTo, whose bytes are not of the size given),
   * absent when the archive as a whole is refused (too large, too many files).
   */
  file?: number;
  /**
   * For archiveOver and writeArchiveOver: true when the reason is about the
   * older archive (it cannot be carried over, or it changed while it was
   * read), absent otherwise.
   */
  older?: boolean;
  /**
   * For openClient and a client's read and needs: the path below Data of the
   * archive the reason is about: one that cannot be read; for a file, the
   * archive whose entry gives its bytes (its latest full copy, or its last
   * patch), or whose deletion marker hides it. Absent when no one archive is.
   */
  archive?: string;
  /**
   * For a client's read and needs: true when the file is hidden by a
   * deletion marker in the latest archive of the chain that holds it, false
   * when no archive holds it; absent for other reasons.
   */
  deleted?: boolean;
}

/** Converts a whole model's bytes; returns the converted model as a new array. Throws M2lkError. */
export function convertModel(bytes: Uint8Array): Uint8Array;

/** Converts a whole skin's bytes; returns the converted skin (same length) as a new array. Throws M2lkError. */
export function convertSkin(bytes: Uint8Array): Uint8Array;

/**
 * How many bytes from the start of a file `convertedSize` reads: 304 for a
 * model (its header), 48 for a skin (its header).
 */
export function headSize(kind: FileKind): number;

/**
 * The converted file's size in bytes, from the first bytes of a file of
 * `fileSize` bytes (`head`: at least min(fileSize, headSize(kind)) bytes; more
 * are ignored). Every check of the input's counts and offsets against its size
 * is made here, so a caller can refuse a file, or size a buffer, before
 * reading the rest of it. Throws M2lkError exactly as the conversion would.
 */
export function convertedSize(kind: FileKind, head: Uint8Array, fileSize: number): number;

/**
 * Converts in place: the first `inputSize` bytes of `buffer` hold the input,
 * and the buffer must be at least `convertedSize` long (a skin keeps its
 * size; a model grows by 100 bytes a camera). On success the first bytes of
 * the buffer hold the output, and its size is returned. Throws M2lkError for
 * a refused input (the buffer is then unchanged), RangeError when the input
 * does not fit the buffer or the output would not.
 */
export function convertInPlace(kind: FileKind, buffer: Uint8Array, inputSize: number): number;

/** The output of convertPieces, held in the module's memory while use() runs. */
export interface HeldOutput {
  /** The converted file's size in bytes. */
  size: number;
  /**
   * A view of bytes `start` to `end` of the output (all of it by default),
   * straight on the module's memory: no copy. A view is good until the next
   * call into this module or the next await, whichever comes first (another
   * conversion may grow the memory, which leaves older views empty), so take
   * a fresh one after each; a sink that copies what it is given at the call
   * (a FileSystemWritableFileStream with no write in flight, a Blob) can be
   * handed one. Throws RangeError once use() has ended.
   */
  bytes(start?: number, end?: number): Uint8Array;
}

/**
 * Converts a file of `fileSize` bytes without holding a copy of it outside
 * the module: judged by its head (`head`, as convertedSize takes it; a
 * refusal is thrown before anything is read), then read in order, each byte
 * once, straight into a block of the module's memory of the output's size,
 * converted there in place, and handed to `use` as a HeldOutput. The block
 * is given back when use()'s promise settles; resolves to what it resolved to.
 *
 * `read(start, end)` gives the input's bytes from `start` on: at least one
 * and at most `end - start` of them (at most 16 MiB), fewer when it has
 * fewer at hand (a stream's chunk); the next call asks from where they
 * ended. Each is copied into the module before read() is called again, so
 * it may give views of one buffer of its own.
 *
 * Rejects with M2lkError for a refused input (as convertInPlace), or when
 * read() gives no bytes or more than were asked for ("changed since its
 * head was read: ..."); with RangeError when the module has no memory for
 * the output; and with whatever read() or use() throws.
 */
export function convertPieces<T>(
  kind: FileKind,
  head: Uint8Array,
  fileSize: number,
  read: (start: number, end: number) => Promise<Uint8Array> | Uint8Array,
  use: (output: HeldOutput) => Promise<T> | T,
): Promise<T>;

/**
 * One run of records that a conversion rewrites: `count` records of
 * `inSize` bytes at `inputOffset` in the input become as many of `outSize`
 * bytes at `outputOffset` in the output. A run rewritten in place has the
 * same offsets and sizes; one appended starts at or after the input's end.
 */
export interface RecordRun {
  inputOffset: number;
  count: number;
  inSize: number;
  outSize: number;
  outputOffset: number;
}

/**
 * What a conversion makes of a file of `fileSize` bytes, from its head
 * (`head`, as convertedSize takes it), before any other byte is read: the
 * output's size and its runs of rewritten records (a model has up to two,
 * its header and its cameras; a skin up to two, its submeshes and texture
 * units; none are listed with no records). Every other byte of the output
 * is the input's own at the same offset, so a caller that holds the input
 * as a Blob can make the output of slices of it and the runs' converted
 * records (convertRecords), reading only those. Each run reads only input
 * bytes, so runs may be converted in any order. Throws M2lkError as
 * convertedSize does.
 */
export function conversionRuns(kind: FileKind, head: Uint8Array, fileSize: number): { size: number; runs: RecordRun[] };

/**
 * Converts `records`, whole records of run number `run` of
 * conversionRuns(kind, head, fileSize) (any number of them up to the run's
 * count, from anywhere in it: a record is converted by itself), and returns
 * the converted records as a new array of (records.length / inSize) *
 * outSize bytes. Throws M2lkError as convertedSize does, RangeError when
 * the plan has no such run or `records` is not whole records of it.
 */
export function convertRecords(kind: FileKind, head: Uint8Array, fileSize: number, run: number, records: Uint8Array): Uint8Array;

/** A model's layout from its first bytes (8 are enough; fewer: `notM2`). */
export function modelLayout(head: Uint8Array): ModelLayout;

/** Whether the companion skins of a model of this layout are converted: false for `lk` and `older`. */
export function convertsCompanionSkins(layout: ModelLayout): boolean;

/**
 * The four companion skin names of a model name or path, in conversion order:
 * the name less its last three bytes of UTF-8 (whatever they are; a name
 * shorter than three bytes is kept whole), followed by "00.skin" to "03.skin",
 * as m2lk finds them: "wolf.m2" gives "wolf00.skin", ..., "wolf03.skin". Where
 * the cut falls inside a character, what is left of it reads as U+FFFD.
 */
export function companionNames(modelName: string): [string, string, string, string];

/** The output name of an input name or path: the full name followed by "_lk" ("wolf.m2" gives "wolf.m2_lk"). */
export function outputName(name: string): string;

/**
 * The size in bytes of the module's WebAssembly memory. It grows to fit the
 * largest conversion so far (about its output's size) and never shrinks; a
 * conversion no larger than an earlier one does not grow it.
 */
export function memorySize(): number;

/** A file of a patch archive: its name in the archive and its bytes. */
export interface ArchiveFile {
  /**
   * Its path below the top of the tree, folders separated by "\" or "/"
   * (the archive holds "\"), as UTF-8.
   */
  name: string;
  bytes: Uint8Array;
}

/**
 * Makes a patch archive for the lk client's Data folder (patch-Z.MPQ) of
 * `files`: an MPQ archive of format version 1 with every file stored as it is
 * (no compression, no encryption; see ArchiveOptions for compression and
 * the entries of an older archive) and a (listfile) naming them all. The
 * archive is byte for byte the one the m2lk library's writer (and
 * m2lk-batch) makes of the same names and bytes: files in the byte order of
 * their names, nothing taken from the clock. Give converted models and skins
 * as convertModel and convertSkin return them.
 *
 * Throws M2lkError when a name cannot be in an archive, with `file` the
 * index of the first file refused: a name empty, longer than 259 bytes, with
 * CR, LF or NUL, with an empty, "." or ".." part, the name of one of the
 * format's own files ((listfile), (attributes), (signature)), or the same
 * name as another file's when ASCII case and "/" against "\" are not told
 * apart (the first in byte order is kept, the others refused). Without
 * `file`: an archive of 4 GiB or more ("too large: ...") or of more than
 * 262,143 files. Either the whole archive is made or nothing.
 */
export function makeArchive(files: ArchiveFile[], options?: ArchiveOptions): Uint8Array;

/**
 * How makeArchive makes an archive: the archive is still byte for byte the
 * m2lk library's writer's (writeArchive with the same compression, over
 * readArchive's entries of the same older archive).
 */
export interface ArchiveOptions {
  /**
   * Every file and the (listfile) compressed with zlib (the native programs'
   * release and settings), sector by sector as the lk client reads them: a
   * sector that does not shrink is stored raw, a file that does not shrink
   * as it is. Default false.
   */
  compress?: boolean;
  /**
   * The bytes of the archive this one replaces (of any writer), read and
   * never changed. Its entries are carried over raw (their compression,
   * encryption and locale kept), but those of a name one of `files` has,
   * ignoring ASCII case, which that file replaces; its (attributes) and
   * (signature) are dropped. An archive whose entries cannot be carried over
   * throws M2lkError without `file`, with the native writer's reason ("not
   * an MPQ archive (no MPQ signature at its start)", "a damaged MPQ archive
   * (...)", "its entry NAME cannot be carried over: ...").
   */
  older?: Uint8Array;
}

/** A file of a patch archive by its name and size alone, as archiveLayout takes it. */
export interface ArchiveFileSize {
  /** As in ArchiveFile. */
  name: string;
  /** Its size in bytes: a whole number, at most Number.MAX_SAFE_INTEGER. */
  size: number;
  /**
   * With archiveLayout's `compress`: its size in the compressed archive, the
   * length of packEntry's bytes for it; absent (or its size) for a file that
   * does not shrink.
   */
  storedSize?: number;
}

/** The layout of an archive, for writing it out as a stream: head, files, tail. */
export interface ArchiveLayout {
  /**
   * The indices of the files given, in the order their bytes go into the
   * archive (the byte order of their names as the archive holds them): every
   * index once.
   */
  order: number[];
  /** The bytes before the first file: the archive's 32-byte header. */
  head: Uint8Array;
  /** The bytes after the last file: the (listfile), then the hash and block tables. */
  tail: Uint8Array;
  /** The whole archive's size in bytes: head, every file and tail (less than 2^32). */
  size: number;
  /**
   * The names as the archive holds them ("\" between folders), in archive
   * order: names[k] is the name of files[order[k]].
   */
  names: string[];
}

/**
 * The layout of the archive makeArchive would make of files of these names
 * and sizes, from the names and sizes alone: the bytes `head`, then the bytes
 * of files[order[0]], files[order[1]], ..., then the bytes `tail` are, byte
 * for byte, makeArchive's archive of the same names with bytes of those
 * sizes. It takes memory in proportion to the number of files and the length
 * of their names (the names, the (listfile) and the tables), none for the
 * files' bytes, whatever their sizes.
 *
 * Throws M2lkError exactly as makeArchive would for the same names and sizes
 * (a name refused, with `file`; the archive 4 GiB or more, "too large: ...",
 * or more than 262,143 files, without `file`); TypeError for files that are
 * not an array of { name: string }, RangeError for a size that is not a whole
 * number of bytes from 0 to Number.MAX_SAFE_INTEGER.
 */
export function archiveLayout(files: ArchiveFileSize[], options?: ArchiveLayoutOptions): ArchiveLayout;

/** How archiveLayout lays an archive out. */
export interface ArchiveLayoutOptions {
  /**
   * The archive makeArchive makes with `compress`: each file takes its
   * `storedSize` in it (the length of what packEntry gave for its bytes, or
   * its size where packEntry gave null) for `size` bytes of content, and
   * the (listfile) is compressed. The head, the stored bytes of each file in
   * `order` and the tail are then, byte for byte, makeArchive(files,
   * { compress: true }) of the same names and bytes. Default false (every
   * file stored as it is, `storedSize` ignored).
   */
  compress?: boolean;
}

/**
 * The stored bytes of a file in a compressed archive (see
 * ArchiveOptions.compress): its table of sector offsets and its sectors,
 * compressed with zlib as makeArchive compresses them, a new array; null
 * when it does not shrink, and is stored as it is. A stream writer packs
 * each file in turn (holding one at a time), lays the archive out of the
 * stored sizes (archiveLayout with `compress`), and writes the head, the
 * stored bytes and the tail: makeArchive's compressed archive. Throws
 * M2lkError when this build of the module has no zlib.
 */
export function packEntry(bytes: Uint8Array): Uint8Array | null;

// ---- An archive over an older one, written as a stream.

/**
 * A part of an archive over an older one, in archive order: a file given
 * (`file`, its index), or carried entries of the older archive whose stored
 * bytes lie at `older.start` to `older.end` of it (several entries that
 * follow one another there too, or one alone whose key is bound to its
 * place, `keyed`, re-keyed by copy() where it moves).
 */
export type OverPart = { file: number } | { older: { start: number; end: number }; keyed: boolean; entry: number };

/** The framing of an archive over an older one: its header and what follows its last part. */
export interface OverFraming {
  /** The archive's 32-byte header. */
  head: Uint8Array;
  /** The bytes after the last part: the (listfile), then the hash and block tables. */
  tail: Uint8Array;
  /** The whole archive's size in bytes (less than 2^32). */
  size: number;
}

/**
 * An entry of the older archive as m2lk-batch --json tells it: one carried
 * over under its name (as the archive holds it, folders separated by '\'),
 * or one without a name (`name` null), by its block in the older archive and
 * its hash table slot, carried over or `replaced` by a file given whose name
 * has its two hashes. `bytes` is its size as the archive stores it
 * (compressed, where it is).
 */
export type OlderEntry = { name: string; bytes: number } | { name: null; bytes: number; block: number; slot: number; replaced: boolean };

/** An archive over an older one being written, from archiveOver. */
export interface ArchiveOver {
  /** Its parts in archive order, from the header's end on, one after the other. */
  parts: OverPart[];
  /**
   * The older archive's entries that the run tells of: those carried over
   * with a name, then those without, by slot (a named entry that a file
   * given replaces is not among them).
   */
  olderEntries: OlderEntry[];
  /**
   * The head and tail. Stored, the archive's from the start (the parts each
   * take their size). Compressed, from the stored size of every file (the
   * length of what pack() gave for it, or its size where it gave null, or
   * undefined for that): the layout of those sizes, which must be the ones
   * written. Throws M2lkError as makeArchive would (the archive too large).
   */
  finish(storedSizes?: (number | undefined)[]): OverFraming;
  /**
   * A file's stored bytes in the compressed archive, as packEntry gives them
   * but in the archive's sectors (an older archive's own where a carried
   * entry is read in sectors); null when it does not shrink.
   */
  pack(bytes: Uint8Array): Uint8Array | null;
  /**
   * Writes a part of carried entries that goes at `offset` of the archive
   * through write(), and resolves to its size: a slice of the older Blob,
   * handed on unread; for an entry whose key is bound to its place and
   * which moves, its bytes read and re-keyed in pieces of at most 4 MiB, each
   * written before the next is read. Rejects with M2lkError when the older
   * file changed, or when `offset` is not where the archive places the entry.
   */
  copy(part: OverPart, offset: number, write: (chunk: ArchiveChunk) => Promise<unknown>): Promise<number>;
  /** Gives back the module's memory for it; any number of archives over older ones are open at once, each its own. */
  close(): void;
}

/**
 * Begins the archive makeArchive(files, { compress, older }) makes, to be
 * written as a stream, from the files' names and sizes and the older
 * archive as a Blob (a File; in Node, fs.openAsBlob): the older archive's
 * header, tables and (listfile) (and the sector offset tables of entries
 * whose key is bound to their place) are read from it in phases, each
 * phase's slices all asked for at once and near ones read as one (four
 * rounds at most where its header lies in its first 4 KiB), never the
 * whole, and the archive is laid out of the files and the older archive's
 * entries but those a file given replaces. Writing `head` (or,
 * compressed, 32 bytes of room), then each part in order (a file's bytes, or
 * its pack() compressed; carried entries through copy()), then `tail`, and
 * compressed, `head` at 0 last, gives makeArchive's archive byte for byte.
 * writeArchiveOver does just that.
 *
 * Rejects with M2lkError as makeArchive would for the same names, sizes and
 * older archive (an older archive refused, without `file`; a name refused,
 * with it), before any part is asked for; TypeError for an older archive
 * that is not a Blob or options not { compress?: boolean }. Any number are
 * open at once, over one older archive or several, each read on its own.
 */
export function archiveOver(files: ArchiveFileSize[], older: Blob, options?: ArchiveLayoutOptions): Promise<ArchiveOver>;

/** Where writeArchiveOver writes: compressed, also at a position, for the header written last. */
export interface ArchiveOverSink extends ArchiveSink {
  /** Writes `chunk` at `position` (room written before); needed for a compressed archive. */
  writeAt?(position: number, chunk: ArchiveChunk): Promise<unknown>;
}

/**
 * Writes the archive makeArchive(files' bytes, { compress, older }) makes to
 * `sink`, holding one file's bytes at a time and never the older archive
 * whole: archiveOver (whose refusals are thrown before anything is written
 * or asked for), then its head (compressed: 32 bytes of room), each part in
 * order (a file's bytes() asked for when its turn comes, packed when
 * compressed; carried entries handed on as slices of `older`), its tail,
 * and compressed, its head with sink.writeAt(0, head). Resolves to the
 * framing. Rejects as writeArchiveTo does for a file's bytes, and with
 * TypeError for a compressed archive's sink without writeAt. The sink is
 * not closed: on success the caller closes it; on failure throws it away.
 * With `older` null, the same of makeArchive(files' bytes, { compress }):
 * every stream of an archive (writeArchiveTo's too) is written by this one
 * loop. Over an older archive it resolves to the framing with the older
 * archive's entries as archiveOver tells them (`olderEntries`).
 */
/** writeArchiveOver's options: ArchiveLayoutOptions', and a hook told of each file written. */
export interface WriteArchiveOverOptions extends ArchiveLayoutOptions {
  /**
   * Told once file `file`'s bytes are let go: after they are written (with
   * `stored`, what a compressed archive stores of it; undefined in a stored
   * one), or when its turn fails (undefined), so that a caller holding
   * anything for it lets it go.
   */
  written?(file: number, stored: number | undefined): void;
}

export function writeArchiveOver(files: ArchiveFileSource[], older: Blob | null, sink: ArchiveOverSink, options?: WriteArchiveOverOptions): Promise<OverFraming & { olderEntries?: OlderEntry[] }>;

/** A file for writeArchiveTo: its name, its size, and a way to get its bytes. */
export interface ArchiveFileSource extends ArchiveFileSize {
  /**
   * Its bytes, `size` of them: called once, when the file's turn comes, and
   * only after the bytes of the file before it are written. A Blob (a File)
   * is handed to the sink as it is, unread; a Uint8Array too, which must not
   * be on a SharedArrayBuffer for a FileSystemWritableFileStream.
   */
  bytes: () => Promise<Uint8Array | Blob>;
}

/**
 * A chunk writeArchiveTo gives its sink: a Uint8Array on an ArrayBuffer (the
 * head, the tail, or a file's bytes as bytes() gave them), or a Blob that
 * bytes() gave. (Written as slice's result so that, with TypeScript 5.7 and
 * later, it is the Uint8Array<ArrayBuffer> a FileSystemWritableFileStream
 * takes, and plain Uint8Array with earlier ones.)
 */
export type ArchiveChunk = ReturnType<Uint8Array['slice']> | Blob;

/** Where writeArchiveTo writes: a FileSystemWritableFileStream, or any object with write. */
export interface ArchiveSink {
  /** Takes the next chunk of the archive; writeArchiveTo waits for its promise before it goes on. */
  write(chunk: ArchiveChunk): Promise<unknown>;
}

/**
 * Writes the archive makeArchive would make of `files` to `sink`, holding
 * one file's bytes at a time: lays it out (archiveLayout; its refusals are
 * thrown before anything is written or asked for), writes the head, then
 * each file in the archive's order, calling its bytes() only once the file
 * before it is written (an empty file's bytes are asked for and checked, and
 * nothing is written for them), then the tail. Resolves to the layout.
 *
 * Rejects with M2lkError, `file` its index, when a file's bytes are not of the
 * size given ("changed since the archive was laid out: N bytes, where M were
 * given as its size"), with TypeError when a file's bytes is not a function
 * (checked before anything is written) or does not give a Uint8Array or a
 * Blob, or when the sink has no write method, or with whatever bytes() or sink.write
 * throws. It then stops at once: the sink holds part of an archive, which the
 * caller throws away (a FileSystemWritableFileStream: abort(), which leaves
 * the file as it was). The sink is not closed: on success the caller closes it.
 */
export function writeArchiveTo(files: ArchiveFileSource[], sink: ArchiveSink): Promise<ArchiveLayout>;

/**
 * An archive of a game client's Data folder, for openClient: a File, named
 * by its webkitRelativePath (a folder picked with webkitdirectory, or
 * dropped), else by its name; or a pair of a path and a Blob. Either path
 * has '/' (or '\') between folders. When any path given has a folder named
 * Data (in any case), the paths below it are taken ("World of Warcraft/Data/
 * enUS/locale-enUS.MPQ" is "enUS/locale-enUS.MPQ") and the files outside it
 * are left out; otherwise the paths are taken as paths below Data.
 */
export type ClientFile = File | { name: string; blob: Blob };

/** One archive of the chain, in its place. */
export interface ClientArchive {
  /** Its path below Data, as given. */
  name: string;
  /** Whether it is of the locale's group, which wins over the base group. */
  locale: boolean;
  /** An update's build; 0 for a base or locale archive. */
  build: number;
  /** What its names of this group begin with ("base\", "enUS\" in an update before build 13914), or "". */
  prefix: string;
}

/** What a model names, as the chain spells it. */
export interface ModelNeeds {
  /** NAME00.skin to NAME03.skin that the chain holds. */
  skins: string[];
  /** Every NAME####-##.anim that it holds. */
  animations: string[];
  /** The model's textures (type 0, by file name) that it holds. */
  textures: string[];
  /**
   * What the model needs that the chain lacks: a skin below its count of
   * skin profiles, the animation file of a sequence that keeps its data in
   * one, a texture.
   */
  missing: string[];
}

/**
 * A game client's archives, opened as a chain by openClient. Names are game
 * names: '\' between folders, no leading separator, spelled as a (listfile)
 * of the chain spells them (decoded as UTF-8), told apart without regard to
 * ASCII case.
 */
export interface GameClient {
  /** The locale taken ("enUS"), or "" where the files have none. */
  readonly locale: string;
  /** The chain's archives in its order, the last one winning. */
  readonly archives: ClientArchive[];
  /**
   * Every name that a (listfile) of the chain gives, one for each name told
   * apart without regard to case, sorted by their bytes lower-cased. A name
   * listed may be deleted later in the chain, or held by no archive.
   * They stay in the module until first asked for: the array is made then
   * (a client's million names take some 100 MiB as strings, and a fifth of
   * a second), and the same array is given after. Asked for the first time
   * once the client is closed, it throws an Error.
   */
  readonly names: readonly string[];
  /**
   * The names that the game path `path` takes, in their order: a name, or a
   * pattern where '*' stands for any run of bytes within one folder's name
   * and '?' for one byte, '/' or '\' between folders, matched without
   * regard to ASCII case; a path takes the name it matches whole and every
   * name below a folder it matches whole.
   */
  match(path: string): string[];
  /**
   * The bytes of the file `name` (in any ASCII case): its latest full copy's
   * in the chain, with each later incremental patch of it applied in order.
   * Only the slices of the archives that hold its entries are read. Rejects
   * with M2lkError when no archive holds it or a deletion marker hides it
   * (`deleted` tells which), or when an entry cannot be read (`archive` says
   * which), and with Error once the client is closed.
   */
  read(name: string): Promise<Uint8Array>;
  /**
   * What the model `model` needs: it is read as read() reads it, and its
   * header's skin profile count, sequences and textures named as the chain
   * spells them. Rejects as read() does, and with M2lkError when the model's
   * header or tables cannot be read.
   */
  needs(model: string): Promise<ModelNeeds>;
  /**
   * Lets the chain go (its tables in the module). Reads under way end with
   * an Error; later calls throw one. Calling it again does nothing.
   */
  close(): void;
}

/**
 * Opens the archives of a game client's Data folder as the client reads
 * them: the chain ordered from their paths (the base archives, the base
 * updates by build, the locale's archives and its updates by build; any
 * file that is no archive of the chain left out), then every archive's
 * header, tables and (listfile) read, in rounds of slices of the Blobs
 * (near ones joined), each slice handed to the module as it comes (through
 * the Blob's byte stream where it has one, else read whole), never an
 * archive whole.
 * `options.locale` is the locale to take ("enUS"); without it, the one
 * locale folder the files hold. Several clients may be open at once.
 *
 * Rejects with M2lkError when there is no chain (no archive, no such
 * locale, several locales and none asked for) or an archive cannot be read
 * (`archive` says which), with TypeError for files of another shape.
 */
export function openClient(files: ClientFile[], options?: { locale?: string }): Promise<GameClient>;
