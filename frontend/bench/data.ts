/** Repeatable test data for the benchmarks (a small seeded generator). */
export function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const KEY_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789';

/** `count` distinct normalised keys of 18 to 22 characters (words of letters and digits). */
export function canonicalKeys(count: number, seed = 1): string[] {
  const random = generator(seed);
  const keys = new Set<string>();
  while (keys.size < count) {
    const length = 18 + Math.floor(random() * 5);
    let key = '';
    while (key.length < length) {
      const c = random() < 0.15 && key.length > 0 && !key.endsWith(' ') ? ' ' : KEY_CHARS[Math.floor(random() * 36)]!;
      key += c;
    }
    keys.add(key.trim());
  }
  return [...keys];
}

/**
 * `count` distinct keys, each `edits` substitutions (at random places) away
 * from `value`, and none closer to it than `edits`.
 */
export function keysNear(value: string, count: number, edits: number, distance: (a: string, b: string) => number, seed = 2): string[] {
  const random = generator(seed);
  const keys = new Set<string>();
  while (keys.size < count) {
    const chars = value.split('');
    const places = new Set<number>();
    while (places.size < edits) places.add(Math.floor(random() * chars.length));
    for (const at of places) {
      let c = chars[at]!;
      while (c === chars[at] || c === ' ') c = KEY_CHARS[Math.floor(random() * 36)]!;
      chars[at] = c;
    }
    const key = chars.join('');
    if (distance(key, value) === edits) keys.add(key);
  }
  return [...keys];
}

const LINES = [
  'PURCHASE ORDER',
  'ORDER NO: PO-4521 DATE 12/03/2024',
  'SHIP TO: ACME TRADERS (K) LTD P.O. BOX 123 KAMPALA',
  'BILL TO: NORTH STAR AGENCIES LTD',
  'Page 1 of 2',
  'Tel: +256 414 123456 Fax: 0414 654321',
  'www.acme-traders.example/orders',
  'Contact: orders@acme-traders.example',
  'Description Qty Unit Price Amount',
  '1 Steel bolts M8 x 40 $3.50 $350.00',
  '2 Hex nuts M8 $0.20 $40.00',
  'Subtotal: 390.00',
  'VAT 18% 70.20',
  'Total 460.20',
  'Terms and conditions apply',
  'Delivery within 14 days of order 2024-01-15',
  'Authorised by Müller — € & ||| 1111 qwerty 121212 aabbccdd',
  'lllll 1,000.00 0000 ~~~ PO100000 asdf ;;;; REF: AB-12',
];

/** A page text of `length` characters made of invoice-like lines with noise. */
export function pageText(length = 5000): string {
  let text = '';
  for (let i = 0; text.length < length; i++) text += LINES[i % LINES.length] + '\n';
  return text.slice(0, length);
}
