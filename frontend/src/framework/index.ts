/**
 * The framework's complete script interface: offers the core and
 * the event parts; the bridge wrappers' fallback when the core or the event
 * module fails to load. It imports both modules itself.
 */
import * as core from './core';
import * as event from './event';

export { core, event };
export { invoke } from './core';
export { listen } from './event';
export type { EventHandler, FrameworkEvent, UnlistenFn } from './event';
