// A bridge driven by a script, for tests: replies come from a table (a value, a
// function of the arguments, or { error: text }), calls are recorded, and the
// test pushes events and drops itself.

export function createScriptedBridge(script = {}) {
  const replies = { ...script.replies };
  const dialogAnswers = [...(script.dialogAnswers ?? [])];
  const handlers = new Map();
  const calls = [];
  const windowThemes = [];

  const on = (event, handler) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event).add(handler);
    return () => handlers.get(event).delete(handler);
  };

  async function answer(cmd, args) {
    calls.push({ cmd, args });
    await Promise.resolve();
    const reply = replies[cmd];
    const value = typeof reply === 'function' ? reply(args) : reply;
    if (value && typeof value === 'object' && 'error' in value) throw value.error;
    return value === undefined ? null : value;
  }

  return {
    kind: 'scripted',
    calls,
    replies,
    dialogAnswers,
    invoke: (cmd, args = {}) => answer(cmd, args),
    listen: on,
    openDialog(options) {
      calls.push({ cmd: 'dialog_open', args: options });
      return Promise.resolve(dialogAnswers.length ? dialogAnswers.shift() : null);
    },
    openUrl(url) {
      calls.push({ cmd: 'opener_open_url', args: { url } });
      return Promise.resolve(null);
    },
    onDragDrop: (handler) => on('dragdrop', handler),
    windowThemes,
    setWindowTheme: (theme) => {
      windowThemes.push(theme);
      return Promise.resolve();
    },
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
    },
    listening: (event) => (handlers.get(event)?.size ?? 0) > 0,
  };
}
