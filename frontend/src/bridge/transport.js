// The window's transport, injected by the native layer before any page script:
// command calls are POSTs on the app scheme, events come back through dispatch.
// A plain script, not a module: the layer embeds this file as it is.
(() => {
  if (window.__VELCOR_IPC__) return;
  const endpoint = 'app://localhost/__ipc/';
  const heldEndpoint = 'app://localhost/__bytes/';
  const heldType = 'application/vnd.velcor.held-bytes+json';
  // Answers up to this size share the channel with any other; of larger ones
  // only one at a time is being filled, so their arrays are not all made at once.
  const sharedBytes = 64 * 1024 * 1024;
  // The native side lets a held answer go when the page asks nothing of it for
  // two minutes: one that waits (its admission, its turn) says it is still wanted.
  const keepEveryMs = 40_000;
  // A slice the loopback port has not given by then comes on the app scheme.
  const portWaitMs = 10_000;
  const gone = 'the answer\'s bytes are no longer held';
  const handlers = new Map();
  let nextId = 1;
  // A large answer of bytes waits on the native side; its slices are fetched
  // straight into one array, so neither side holds it twice. One slice is on
  // its way at a time across all answers, in turn, one slice per answer: the
  // slices' pieces crowd the one channel to the page that also carries its
  // input, and a small answer waits behind one slice, not behind a large file.
  const turns = [];
  const largeWaiting = [];
  let largeFilling = false;
  let fetching = false;
  // Tells the native side on the app scheme, which never depends on the port.
  const tell = (id, what) => fetch(heldEndpoint + id + '/' + what, { cache: 'no-store' }).catch(() => null);
  const finish = (held) => {
    held.over = true;
    clearInterval(held.keep);
    if (held.size > sharedBytes && held.joined) {
      largeFilling = false;
      let next;
      while ((next = largeWaiting.shift()) && next.over);
      if (next) join(next);
    }
  };
  // The page gives the answer up: the native side lets it go at once.
  const giveUp = (held, e, told = true) => {
    if (held.over) return;
    finish(held);
    held.bytes = null;
    if (told) tell(held.id, 'drop');
    held.reject(e);
  };
  const join = (held) => {
    if (held.over) return;
    if (held.size > sharedBytes) {
      if (largeFilling) return largeWaiting.push(held);
      largeFilling = true;
    }
    held.joined = true;
    turns.push(held);
    nextSlice();
  };
  const takeSlice = (url, held, timed) => {
    const control = timed ? new AbortController() : null;
    const timer = control && setTimeout(() => control.abort(), portWaitMs);
    return fetch(url, control ? { cache: 'no-store', signal: control.signal } : { cache: 'no-store' })
      .then((r) => {
        if (!r.ok) throw gone;
        return r.arrayBuffer();
      })
      .then((slice) => {
        if (slice.byteLength === 0 || held.at + slice.byteLength > held.size) throw 'the answer\'s bytes came out of order';
        return slice;
      })
      .finally(() => clearTimeout(timer));
  };
  const nextSlice = () => {
    if (fetching) return;
    let held;
    while ((held = turns.shift()) && held.over);
    if (!held) return;
    if (!held.bytes) {
      try {
        held.bytes = new Uint8Array(held.size);
      } catch (e) {
        giveUp(held, e);
        return nextSlice();
      }
    }
    fetching = true;
    held.touched = true;
    const scheme = heldEndpoint + held.id + '/';
    let fromPort = held.url !== scheme;
    // Whatever goes wrong on the loopback port (a refused connection, an error
    // status, no answer in time): the app scheme, for the rest of this answer.
    (fromPort
      ? takeSlice(held.url + held.index, held, true).catch(() => {
          held.url = scheme;
          fromPort = false;
          return null;
        })
      : Promise.resolve(null)
    )
      .then((slice) => slice ?? takeSlice(scheme + held.index, held, false))
      .then((slice) => {
        if (held.over) return;
        held.bytes.set(new Uint8Array(slice), held.at);
        held.at += slice.byteLength;
        held.index += 1;
        if (held.at === held.size) {
          finish(held);
          // The scheme's last slice let it go; the port's leaves that to the page.
          if (fromPort) tell(held.id, 'done');
          held.resolve(held.bytes);
        } else turns.push(held);
      })
      .catch((e) => giveUp(held, e))
      .finally(() => {
        fetching = false;
        nextSlice();
      });
  };
  // Until `admit(size)` lets it in, the answer takes neither an array nor a
  // place on the channel. The native side may name a loopback address for the
  // slices: the network process takes them in larger pieces than the app
  // scheme's answers.
  const fetchHeld = ({ id, size, url }, admit) =>
    new Promise((resolve, reject) => {
      url = typeof url === 'string' ? url : heldEndpoint + id + '/';
      const held = { id, size, url, index: 0, at: 0, bytes: null, resolve, reject, over: false, touched: false, joined: false };
      held.keep = setInterval(() => {
        if (held.touched) {
          held.touched = false;
          return;
        }
        tell(id, 'keep').then((r) => {
          if (r && !r.ok) giveUp(held, gone, false);
        });
      }, keepEveryMs);
      if (!admit) return join(held);
      new Promise((go) => go(admit(size))).then(
        () => join(held),
        (e) => giveUp(held, e),
      );
    });
  const ipc = {
    invoke(cmd, args, options) {
      let body;
      try {
        body = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(e);
      }
      const admit = typeof options?.admit === 'function' ? options.admit : null;
      return fetch(endpoint + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
        body,
        cache: 'no-store',
      }).then((response) => {
        // An answer of bytes comes as they are, viewed as 8-bit values: an Array
        // of numbers would take eight times the file's size.
        const type = response.ok ? response.headers.get('Content-Type') : null;
        if (type === 'application/octet-stream') {
          return response.arrayBuffer().then((buffer) => new Uint8Array(buffer));
        }
        if (type === heldType) return response.json().then((held) => fetchHeld(held, admit));
        // A rejection carries the native failure text itself, as sent.
        return response.json().then((value) => {
          if (response.ok) return value;
          throw value;
        });
      });
    },
    register(handler) {
      const id = nextId++;
      handlers.set(id, handler);
      return id;
    },
    unregister(id) {
      handlers.delete(id);
    },
    dispatch(event, payload, ids) {
      for (const id of ids) {
        const handler = handlers.get(id);
        if (!handler) continue;
        try {
          handler({ event, payload, id });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, '__VELCOR_IPC__', { value: Object.freeze(ipc) });
})();
