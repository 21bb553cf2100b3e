/**
 * Extraction of one file's values (page-1 text, noise filter, rules, field
 * cache, learned patterns, the language model for what is left) and the batch
 * over all unprocessed files; AI enhancement of one file.
 */
import { invokeCommand } from '../bridge/bridge';
import { fieldsForAI, mergeAI } from '../text/aiValueChecks';
import { addVariation, lookupCachedValue, recordValues, type FieldCache } from '../text/fieldCache';
import { extractWithRules, type ValuesMap } from '../text/fieldRules';
import { AdvancedNoiseFilter } from '../text/noiseFilter';
import { FieldPatternLearner, type FieldPatterns } from '../text/patternLearner';
import { holdsBytes, settleFile } from './bytesOnDisk';
import { commitCacheCycle, readCacheForCycle } from './cacheCycle';
import { messageOf, type FlowContext, type FlowRecord } from './flowContext';
import { buildFileName } from './fileName';

const hasOwn = (object: object, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);

interface EnhanceAnswer {
  ok?: unknown;
  fields?: unknown;
  error?: unknown;
}

/** The answer's `fields` when it is a success answer that carries them. */
function answerFields(answer: EnhanceAnswer | null): Record<string, unknown> | null {
  if (typeof answer !== 'object' || answer === null || answer.ok !== true) return null;
  const fields = answer.fields;
  return typeof fields === 'object' && fields !== null ? (fields as Record<string, unknown>) : null;
}

/** What one extraction teaches the learner: a value, or (null) an absence. */
interface Lesson {
  field: string;
  value: string | null;
}

/**
 * The cache after one extraction: its variations, its lessons and its values
 * applied to `base`, which is not changed (the learned patterns are copied
 * before the learner counts on them).
 */
function applyExtraction(
  base: FieldCache,
  variations: readonly { field: string; value: string; canonicalKey: string }[],
  lessons: readonly Lesson[],
  values: ValuesMap,
): FieldCache {
  let cache = base;
  for (const v of variations) cache = addVariation(cache, v.field, v.value, v.canonicalKey);
  const patterns: FieldPatterns = structuredClone(cache.field_patterns ?? {});
  const learner = new FieldPatternLearner(patterns);
  for (const lesson of lessons) {
    if (lesson.value === null) learner.learnPattern(lesson.field, null, true);
    else learner.learnPattern(lesson.field, lesson.value, false);
  }
  cache = { ...cache, field_patterns: learner.toJSON() };
  return recordValues(cache, values);
}

/** The record was given other bytes (its file read anew), or left the list, while its old ones were worked on. */
class BytesChanged extends Error {}

/**
 * The runs of one flow under way per record, by application: the bytes each
 * works on and its end. A record's busy flag stays on until its last run ends.
 */
interface Run {
  bytes: Uint8Array;
  done: Promise<unknown>;
}
type RunTable = Map<number, Run[]>;
const extractions = new WeakMap<object, RunTable>();
const enhancements = new WeakMap<object, RunTable>();

function runTable(tables: WeakMap<object, RunTable>, ctx: object): RunTable {
  let table = tables.get(ctx);
  if (!table) {
    table = new Map();
    tables.set(ctx, table);
  }
  return table;
}

/** Adds a run; yields whether it was the record's first. */
function beginRun(table: RunTable, id: number, run: Run): boolean {
  const runs = table.get(id) ?? [];
  runs.push(run);
  table.set(id, runs);
  return runs.length === 1;
}

/** Takes a run out; yields whether it was the record's last. */
function endRun(table: RunTable, id: number, run: Run): boolean {
  const runs = (table.get(id) ?? []).filter((r) => r !== run);
  if (runs.length > 0) table.set(id, runs);
  else table.delete(id);
  return runs.length === 0;
}

/**
 * Bytes that did not open as a PDF may be a file still being written (a
 * card loaded while its copy ran, or taken while a scanner wrote it): the
 * file is read again once it has settled, and when it holds other bytes the
 * record takes them in place of its old ones, whose values (if any) name
 * nothing. Yields the record with its new bytes, or null.
 */
async function takeSettledFile<Doc>(ctx: FlowContext<Doc>, record: FlowRecord): Promise<FlowRecord | null> {
  if (!record.filePath) return null;
  console.log('[reopen] its bytes did not open, reading the file again:', record.filePath);
  // The native side tells when the file holds the record's content still: no bytes cross then.
  const sameAs = record.readToken;
  const settled = await settleFile(record.filePath, record.isRemote, sameAs === undefined ? {} : { sameAs });
  if (!holdsBytes(ctx.records(), record.id, record.buffer)) throw new BytesChanged();
  if (settled.read === null) {
    if (!settled.same) console.log(`[reopen] not read again, ${settled.failure}:`, record.filePath);
    return null;
  }
  const { bytes, token } = settled.read;
  ctx.updateRecord(record.id, { fields: {}, rawText: '', processed: false, suggestedName: undefined });
  await ctx.replaceFile(record.id, bytes, token);
  if (!holdsBytes(ctx.records(), record.id, bytes)) throw new BytesChanged();
  return ctx.records().find((r) => r.id === record.id)!;
}

/**
 * `takeSettledFile` for a record whose bytes did not open, outside an
 * extraction (the card's full-page view): yields whether it took new bytes.
 */
export async function reopenFromFile<Doc>(ctx: FlowContext<Doc>, id: number): Promise<boolean> {
  const record = ctx.records().find((r) => r.id === id);
  if (!record || ctx.hasDocument(record)) return false;
  try {
    return (await takeSettledFile(ctx, record)) !== null;
  } catch (error) {
    if (error instanceof BytesChanged) return false;
    throw error;
  }
}

/**
 * Extracts the values of one record and proposes its name. Yields true when
 * the record was updated with them. A record already being extracted from
 * the same bytes is not extracted twice (its values would be learned twice):
 * the call waits for that run and yields false. `justRead` tells that the
 * caller has just read the record's bytes from its file (the folder watch,
 * a Rename that found the file changed): bytes that do not open are then
 * not looked for in the file once more.
 */
export async function extractOne<Doc>(ctx: FlowContext<Doc>, id: number, silent = false, justRead = false): Promise<boolean> {
  const found = ctx.records().find((r) => r.id === id);
  if (!found) return false;
  // No bytes were read: the card's refusal is all there is to say.
  if (found.tooLarge) {
    if (silent) console.error('[extractOne] error:', found.tooLarge);
    else ctx.showToast(`❌ Extraction failed: ${found.tooLarge}`, 'error');
    return false;
  }
  const table = runTable(extractions, ctx);
  const same = table.get(id)?.find((r) => r.bytes === found.buffer);
  if (same) {
    console.log('[extractOne] already being extracted:', found.name);
    await same.done;
    return false;
  }
  let finish!: () => void;
  const run: Run = { bytes: found.buffer, done: new Promise<void>((resolve) => (finish = resolve)) };
  if (beginRun(table, id, run)) ctx.updateRecord(id, { extracting: true });
  try {
    return await extractRecord(ctx, found, silent, justRead, run);
  } finally {
    if (endRun(table, id, run)) ctx.updateRecord(id, { extracting: false });
    finish();
  }
}

async function extractRecord<Doc>(
  ctx: FlowContext<Doc>,
  found: FlowRecord,
  silent: boolean,
  justRead: boolean,
  run: Run,
): Promise<boolean> {
  const id = found.id;
  let record = found;
  // What the old bytes give must not name the new ones: the extraction that took them runs on its own.
  const checkBytes = () => {
    if (!holdsBytes(ctx.records(), id, record.buffer)) throw new BytesChanged();
  };
  try {
    let document: Doc | null | undefined;
    let openError: unknown = null;
    try {
      document = await ctx.ensureDocument(record);
    } catch (error) {
      openError = error;
    }
    if (document === null || document === undefined) {
      checkBytes();
      const renewed = justRead ? null : await takeSettledFile(ctx, record);
      if (renewed === null) {
        if (openError !== null) throw openError;
        throw new Error('PDF failed to load');
      }
      record = renewed;
      run.bytes = renewed.buffer;
      document = await ctx.ensureDocument(record);
      if (document === null || document === undefined) throw new Error('PDF failed to load');
    }
    let raw: string;
    try {
      raw = await ctx.extractDocumentText(document);
    } finally {
      ctx.releaseDocument(document);
    }
    checkBytes();
    if (!raw || raw.trim() === '') throw new Error('No text found in this PDF');
    const clean = AdvancedNoiseFilter.cleanText(raw);
    const ruleValues = extractWithRules(clean, ctx.renameFields());

    const read = await readCacheForCycle();
    const cache = read.cache;
    // Only looked up here; the learner that counts is built at the write.
    const learner = new FieldPatternLearner(cache.field_patterns ?? {});

    const values: ValuesMap = { ...ruleValues };
    const variations: { field: string; value: string; canonicalKey: string }[] = [];
    for (const field of ctx.renameFields()) {
      const v = hasOwn(ruleValues, field) ? ruleValues[field] : undefined;
      if (!v) continue;
      const hit = lookupCachedValue(cache, field, v);
      if (!hit || !hit.value) continue;
      values[field] = hit.value;
      if (!hit.exactMatch && hit.variationKey && hit.canonicalKey) {
        variations.push({ field, value: v, canonicalKey: hit.canonicalKey });
      }
    }

    const byPattern = new Set<string>();
    for (const field of ctx.renameFields()) {
      if (values[field]) continue;
      const found = learner.tryExtractWithPattern(field, clean);
      if (found) {
        values[field] = found;
        byPattern.add(field);
      }
    }

    const aiList = fieldsForAI(values, ctx.renameFields()).filter(
      (field) => !byPattern.has(field) && !learner.shouldSkipAI(field, clean, values[field]),
    );

    let aiMap: Record<string, unknown> = {};
    if (aiList.length > 0) {
      const answer = (await invokeCommand('enhance_fields', { ocrText: clean, fieldNames: aiList })) as EnhanceAnswer | null;
      const fields = answerFields(answer);
      if (fields !== null) {
        aiMap = fields;
        Object.assign(values, mergeAI(values, aiMap, ctx.renameFields()));
      }
    }

    checkBytes();
    const lessons: Lesson[] = [];
    for (const field of ctx.renameFields()) {
      const value = hasOwn(values, field) ? values[field] : undefined;
      if (value) lessons.push({ field, value });
      else if (aiList.includes(field) && !(hasOwn(aiMap, field) && aiMap[field])) lessons.push({ field, value: null });
    }

    // Checked again at the write itself, which may wait behind other extractions' writes.
    await commitCacheCycle(read, (base) =>
      holdsBytes(ctx.records(), id, record.buffer) ? applyExtraction(base, variations, lessons, values) : null,
    );

    const name = buildFileName(values, ctx.renameFields());
    console.log('[extractOne] suggested name generated:', name);
    checkBytes();
    ctx.updateRecord(id, { rawText: raw, fields: values, processed: true, suggestedName: name });
    if (!silent) ctx.showToast(`✅ Extracted from ${found.name}`, 'success');
    return true;
  } catch (error) {
    if (error instanceof BytesChanged || !holdsBytes(ctx.records(), id, record.buffer)) {
      if (ctx.records().some((r) => r.id === id)) {
        console.log('[extractOne] file read anew meanwhile, what its old content gave is dropped:', found.name);
      } else {
        console.log('[extractOne] record left the list meanwhile, nothing is kept:', found.name);
      }
      return false;
    }
    const message = messageOf(error);
    if (silent) console.error('[extractOne] error:', message);
    else ctx.showToast(`❌ Extraction failed: ${message}`, 'error');
    return false;
  }
}

const needsExtraction = (r: FlowRecord): boolean => !r.processed && r.extracting !== true;

/**
 * Extracts every record that is not processed and not being extracted, one
 * after another. A record is looked at again at its turn: another run (a
 * further click, a card's button, the folder watch) may have extracted it or
 * be extracting it by then, and learning from one file twice would skew the
 * learned patterns. The count is of this run's own successful extractions.
 */
export async function extractAll<Doc>(ctx: FlowContext<Doc>): Promise<void> {
  const batch = ctx
    .records()
    .filter(needsExtraction)
    .map((r) => r.id);
  if (batch.length === 0) {
    ctx.showToast('✅ Nothing to extract', 'success');
    return;
  }
  let succeeded = 0;
  for (const id of batch) {
    const current = ctx.records().find((r) => r.id === id);
    if (!current || !needsExtraction(current)) continue;
    if (await extractOne(ctx, id, true)) succeeded += 1;
  }
  ctx.showToast(`✅ Extracted ${succeeded} file(s)`, 'success');
}

/**
 * Asks the language model for all fields of one record and merges what it
 * gives into the empty (or not company-like TO) fields. Neither reads nor
 * writes the field cache, and teaches the learner nothing.
 */
export async function enhanceOne<Doc>(ctx: FlowContext<Doc>, id: number): Promise<void> {
  const record = ctx.records().find((r) => r.id === id);
  if (!record || !record.rawText) return;
  const table = runTable(enhancements, ctx);
  const run: Run = { bytes: record.buffer, done: Promise.resolve() };
  if (beginRun(table, id, run)) ctx.updateRecord(id, { enhancing: true });
  try {
    const clean = AdvancedNoiseFilter.cleanText(record.rawText);
    const answer = (await invokeCommand('enhance_fields', {
      ocrText: clean,
      fieldNames: [...ctx.renameFields()],
    })) as EnhanceAnswer | null;
    const fields = answerFields(answer);
    if (fields !== null) {
      if (!holdsBytes(ctx.records(), id, record.buffer)) {
        console.log('[enhanceOne] file read anew meanwhile, the answer for its old content is dropped:', record.name);
        return;
      }
      // The values as they are now: an extraction may have ended meanwhile.
      const current = ctx.records().find((r) => r.id === id) ?? record;
      const merged = mergeAI(current.fields, fields, ctx.renameFields());
      const name = buildFileName(merged, ctx.renameFields());
      console.log('[enhanceOne] AI returned fields:', fields, '→ merged:', merged, '→ new suggested name:', name);
      ctx.updateRecord(id, { fields: merged, suggestedName: name, processed: true });
      ctx.showToast('✨ AI enhanced fields', 'success');
    } else {
      const error = typeof answer?.error === 'string' && answer.error !== '' ? answer.error : 'unknown';
      ctx.showToast(`❌ AI enhance failed: ${error}`, 'error');
    }
  } catch (error) {
    ctx.showToast(`❌ AI enhance failed: ${messageOf(error)}`, 'error');
  } finally {
    if (endRun(table, id, run)) ctx.updateRecord(id, { enhancing: false });
  }
}
