/**
 * First match of a stored learned expression in time linear in the text for
 * each of its atoms, whatever the text.
 *
 * Learned expressions (see `valueToRegex`) are chains of one-character atoms,
 * each optionally quantified (`\d+`, `[\s_-]*`, `#?`, literals), between `\b`
 * assertions. The built-in engine backtracks through every way of sharing a
 * digit run among neighbouring `\d+` atoms before it gives up at a position,
 * which grows exponentially with the number of atoms. Here the same language
 * is matched by a table: for every atom and text position, whether the rest
 * of the expression can match from there. The first match is then read off
 * the table exactly as the built-in engine would find it: the leftmost start,
 * and from it each quantifier as long as the rest still matches (as short for
 * a lazy one).
 *
 * Accepted: literal characters, escapes of one character, `\d \D \s \S \w \W`,
 * `.`, classes `[...]`, each with `*`, `+`, `?`, `{n}`, `{n,}`, `{n,m}` and an
 * optional lazy `?`; assertions `\b \B ^ $`. Groups, alternation,
 * back-references, look-arounds and chains of more than MAX_ATOMS atoms are
 * refused (null from `compileBounded`).
 * Whether a character belongs to an atom is asked of the built-in engine with
 * the atom alone, so case folding and character classes are exactly its own.
 */

type Assertion = 'b' | 'B' | '^' | '$';

interface CharAtom {
  kind: 'char';
  /** The atom's source, tested alone against one character. */
  source: string;
  min: number;
  max: number;
  lazy: boolean;
}

interface AssertAtom {
  kind: 'assert';
  assertion: Assertion;
}

type Atom = CharAtom | AssertAtom;

export interface BoundedRegex {
  readonly source: string;
  readonly atoms: readonly Atom[];
  readonly ignoreCase: boolean;
}

export interface BoundedMatch {
  index: number;
  text: string;
}

/**
 * The work `execBounded` did: one step for each turn of any of its loops
 * (a text position visited, a character asked of an atom, a table cell
 * filled), counted as it happens. It stays within a small multiple of
 * (text length + 1) × (atoms + 1); a backtracking search or a table filled
 * in quadratic time would not.
 */
export interface MatchWork {
  steps: number;
}

const CLASS_ESCAPES = 'dDsSwW';
const CONTROL_ESCAPES = 'fnrtv';

/** Length of the one-character atom at `at`, or 0 when it is not one. */
function atomLength(source: string, at: number): number {
  const c = source[at]!;
  if (c === '\\') {
    const next = source[at + 1];
    if (next === undefined) return 0;
    if (CLASS_ESCAPES.includes(next) || CONTROL_ESCAPES.includes(next)) return 2;
    if (next === 'x') return /^[0-9a-fA-F]{2}$/.test(source.slice(at + 2, at + 4)) ? 4 : 0;
    if (next === 'u') return /^[0-9a-fA-F]{4}$/.test(source.slice(at + 2, at + 6)) ? 6 : 0;
    // Identity escapes of punctuation; letters and digits mean other things.
    return /[0-9A-Za-z]/.test(next) ? 0 : 2;
  }
  if (c === '[') {
    let i = at + 1;
    while (i < source.length && source[i] !== ']') i += source[i] === '\\' ? 2 : 1;
    return i < source.length ? i + 1 - at : 0;
  }
  if ('()|*+?'.includes(c)) return 0;
  return 1;
}

const BRACE_QUANTIFIER = /^\{(\d+)(?:(,)(\d*))?\}/;

/**
 * The table holds one row per atom over the text; a learned value is a few
 * dozen characters, and a longer chain (an edited file) is not taken.
 */
export const MAX_ATOMS = 1000;

/**
 * The expression as a chain of atoms, or null when it holds anything else.
 * The caller has compiled it with the built-in engine already, so it is
 * well formed.
 */
export function compileBounded(source: string, flags = ''): BoundedRegex | null {
  if (/[^i]/.test(flags)) return null;
  const atoms: Atom[] = [];
  let at = 0;
  while (at < source.length) {
    const c = source[at]!;
    if (c === '^' || c === '$' || (c === '\\' && (source[at + 1] === 'b' || source[at + 1] === 'B'))) {
      atoms.push({ kind: 'assert', assertion: (c === '\\' ? source[at + 1] : c) as Assertion });
      at += c === '\\' ? 2 : 1;
      if (at < source.length && '*+?'.includes(source[at]!)) return null;
      continue;
    }
    const length = atomLength(source, at);
    if (length === 0) return null;
    const atom: CharAtom = { kind: 'char', source: source.slice(at, at + length), min: 1, max: 1, lazy: false };
    at += length;
    let quantified = true;
    const q = source[at];
    const braces = q === '{' ? BRACE_QUANTIFIER.exec(source.slice(at)) : null;
    if (q === '*' || q === '+' || q === '?') {
      atom.min = q === '+' ? 1 : 0;
      atom.max = q === '?' ? 1 : Infinity;
      at += 1;
    } else if (braces) {
      atom.min = Number(braces[1]);
      atom.max = braces[2] === undefined ? atom.min : braces[3] === '' ? Infinity : Number(braces[3]);
      at += braces[0].length;
    } else {
      quantified = false;
    }
    if (quantified && source[at] === '?') {
      atom.lazy = true;
      at += 1;
    }
    // A quantifier on a quantifier is not a chain of atoms.
    if (quantified && at < source.length && ('*+?'.includes(source[at]!) || BRACE_QUANTIFIER.test(source.slice(at)))) {
      return null;
    }
    atoms.push(atom);
  }
  if (atoms.length > MAX_ATOMS) return null;
  return { source, atoms, ignoreCase: flags.includes('i') };
}

const WORD = /\w/;

/**
 * The first match of `re` in `text`, as the built-in engine's `exec` finds it
 * (its start and its text), or null. `work`, when given, counts the steps.
 */
export function execBounded(re: BoundedRegex, text: string, work: MatchWork = { steps: 0 }): BoundedMatch | null {
  const length = text.length;
  const { atoms } = re;
  // Counted here and added to `work` at the end: a field write in every turn
  // would slow the loops.
  let steps = 0;

  // Which text positions hold which distinct character, so that each atom is
  // asked once per distinct character.
  const distinct = new Map<number, number>();
  const codes: number[] = [];
  const charId = new Uint32Array(length);
  for (let p = 0; p < length; p++) {
    steps++;
    const code = text.charCodeAt(p);
    let id = distinct.get(code);
    if (id === undefined) {
      id = codes.length;
      distinct.set(code, id);
      codes.push(code);
    }
    charId[p] = id;
  }
  const memberships = new Map<string, Uint8Array>();
  const membership = (source: string): Uint8Array => {
    let table = memberships.get(source);
    if (!table) {
      const alone = new RegExp(`^(?:${source})$`, re.ignoreCase ? 'i' : '');
      table = new Uint8Array(codes.length);
      for (let id = 0; id < codes.length; id++) {
        steps++;
        table[id] = alone.test(String.fromCharCode(codes[id]!)) ? 1 : 0;
      }
      memberships.set(source, table);
    }
    return table;
  };
  let wordAt: Uint8Array | undefined;
  const isWord = (p: number): boolean => {
    if (!wordAt) {
      wordAt = new Uint8Array(length);
      const table = new Uint8Array(codes.length);
      for (let id = 0; id < codes.length; id++) {
        steps++;
        table[id] = WORD.test(String.fromCharCode(codes[id]!)) ? 1 : 0;
      }
      for (let p = 0; p < length; p++) {
        steps++;
        wordAt[p] = table[charId[p]!]!;
      }
    }
    return p >= 0 && p < length && wordAt[p] === 1;
  };
  const holds = (assertion: Assertion, p: number): boolean => {
    switch (assertion) {
      case '^':
        return p === 0;
      case '$':
        return p === length;
      case 'b':
        return isWord(p - 1) !== isWord(p);
      case 'B':
        return isWord(p - 1) === isWord(p);
    }
  };

  // rest[i][p]: atoms i.. match from position p (the end of the match is free).
  const rest: Uint8Array[] = new Array(atoms.length + 1);
  rest[atoms.length] = new Uint8Array(length + 1).fill(1);
  const run = new Int32Array(length + 1);
  const nextTrue = new Int32Array(length + 2);
  for (let i = atoms.length - 1; i >= 0; i--) {
    const atom = atoms[i]!;
    const after = rest[i + 1]!;
    const here = new Uint8Array(length + 1);
    if (atom.kind === 'assert') {
      for (let p = 0; p <= length; p++) {
        steps++;
        here[p] = after[p] === 1 && holds(atom.assertion, p) ? 1 : 0;
      }
    } else {
      // run[p]: how many characters from p belong to the atom.
      const member = membership(atom.source);
      run[length] = 0;
      for (let p = length - 1; p >= 0; p--) {
        steps++;
        run[p] = member[charId[p]!] === 1 ? run[p + 1]! + 1 : 0;
      }
      // nextTrue[q]: the first position from q on where the rest matches.
      nextTrue[length + 1] = length + 1;
      for (let q = length; q >= 0; q--) {
        steps++;
        nextTrue[q] = after[q] === 1 ? q : nextTrue[q + 1]!;
      }
      for (let p = 0; p <= length; p++) {
        steps++;
        const longest = Math.min(atom.max, run[p]!);
        if (atom.min <= longest && nextTrue[p + atom.min]! <= p + longest) here[p] = 1;
      }
    }
    rest[i] = here;
  }

  const start = rest[0]!.indexOf(1);
  steps += start < 0 ? length + 1 : start + 1;
  if (start < 0) {
    work.steps += steps;
    return null;
  }

  // Read the match off the table: each quantifier as the engine settles it.
  let p = start;
  for (let i = 0; i < atoms.length; i++) {
    const atom = atoms[i]!;
    if (atom.kind === 'assert') continue;
    const member = membership(atom.source);
    let longest = 0;
    while (longest < atom.max && p + longest < length && member[charId[p + longest]!] === 1) {
      steps++;
      longest++;
    }
    const after = rest[i + 1]!;
    let take = atom.lazy ? atom.min : longest;
    // The table says some count fits.
    while (after[p + take] !== 1) {
      steps++;
      take += atom.lazy ? 1 : -1;
    }
    steps++;
    p += take;
  }
  work.steps += steps;
  return { index: start, text: text.slice(start, p) };
}
