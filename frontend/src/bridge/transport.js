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
  // two minutes: one that waits for admission says it is still wanted.
  const keepEveryMs = 40_000;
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
  const finish = (held) => {
    if (held.size > sharedBytes) {
      largeFilling = false;
      const next = largeWaiting.shift();
      if (next) join(next);
    }
  };
  const join = (held) => {
    if (held.size > sharedBytes) {
      if (largeFilling) return largeWaiting.push(held);
      largeFilling = true;
    }
    turns.push(held);
    nextSlice();
  };
  const nextSlice = () => {
    if (fetching || turns.length === 0) return;
    const held = turns.shift();
    if (!held.bytes) {
      try {
        held.bytes = new Uint8Array(held.size);
      } catch (e) {
        finish(held);
        held.reject(e);
        return nextSlice();
      }
    }
    fetching = true;
    const scheme = heldEndpoint + held.id + '/';
    // A loopback address the network process cannot reach (a proxy in the way):
    // the app scheme, slower, for the rest of this answer.
    fetch(held.url + held.index, { cache: 'no-store' })
      .catch((e) => {
        if (held.url === scheme) throw e;
        held.url = scheme;
        return fetch(held.url + held.index, { cache: 'no-store' });
      })
      .then((r) => {
        if (!r.ok) throw 'the answer\'s bytes are no longer held';
        return r.arrayBuffer();
      })
      .then((slice) => {
        if (slice.byteLength === 0 || held.at + slice.byteLength > held.size) throw 'the answer\'s bytes came out of order';
        held.bytes.set(new Uint8Array(slice), held.at);
        held.at += slice.byteLength;
        held.index += 1;
        if (held.at === held.size) {
          finish(held);
          held.resolve(held.bytes);
        } else turns.push(held);
      })
      .catch((e) => {
        finish(held);
        held.bytes = null;
        held.reject(e);
      })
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
      const held = { id, size, url, index: 0, at: 0, bytes: null, resolve, reject };
      if (!admit) return join(held);
      let waiting = true;
      const keep = setInterval(() => {
        fetch(url + 'keep', { cache: 'no-store' })
          .catch(() => fetch(heldEndpoint + id + '/keep', { cache: 'no-store' }))
          .then(
            (r) => {
              if (r.ok || !waiting) return;
              waiting = false;
              clearInterval(keep);
              reject('the answer\'s bytes are no longer held');
            },
            () => {},
          );
      }, keepEveryMs);
      new Promise((go) => go(admit(size))).then(
        () => {
          clearInterval(keep);
          if (waiting) join(held);
          waiting = false;
        },
        (e) => {
          clearInterval(keep);
          waiting = false;
          reject(e);
        },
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
