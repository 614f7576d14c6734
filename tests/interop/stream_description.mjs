// The live stream's description as the interop tests hold the server to it:
// each Socket.IO event must be the address of one channel of the AsyncAPI
// document the server serves, with one argument that fits the channel's
// payload schema (checked with Ajv).
//
//   const stream = await streamDescription(server);
//   stream.check('device_update', [{}]);   // [] or what is wrong, in words
//   stream.watch(page, problems);          // every event a page receives
import Ajv from 'ajv';

const ENGINE_MESSAGE = '4';
const SOCKET_EVENT = '2';

export async function streamDescription(server) {
  const { status, body: document } = await server.json('GET', '/api/asyncapi.json');
  if (status !== 200) throw new Error(`/api/asyncapi.json answered ${status}`);
  // The document is no schema itself; its schemas are reached by pointer.
  const ajv = new Ajv({ strict: false, allErrors: true });
  ajv.addSchema(document, 'asyncapi.json');
  const deref = (node) => {
    let pointer = null;
    while (node && node.$ref) {
      pointer = node.$ref;
      node = pointer.slice(2).split('/').reduce((at, part) => at[part.replaceAll('~1', '/').replaceAll('~0', '~')], document);
    }
    return { node, pointer };
  };
  const channels = Object.values(document.channels).map((channel) => {
    const pattern = new RegExp(`^${channel.address.split(/(\{[^}]+\})/)
      .map((part) => (part.startsWith('{') ? '(.+)' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))).join('')}$`);
    const validators = Object.values(channel.messages).map((message) => {
      const { pointer } = deref(message);
      return ajv.compile({ $ref: `asyncapi.json${pointer}/payload` });
    });
    return { pattern, address: channel.address, validators };
  });

  const check = (event, args) => {
    const channel = channels.find((c) => c.pattern.test(event));
    if (!channel) return [`event ${event} is the address of no channel of the description`];
    if (args.length !== 1) return [`event ${event} came with ${args.length} arguments, where ${channel.address} has one payload`];
    const failures = [];
    for (const validate of channel.validators) {
      if (validate(args[0])) return [];
      failures.push(...validate.errors.map((e) => `event ${event}: ${e.instancePath || 'the top'} ${e.message}`));
    }
    return failures;
  };

  // One Engine.IO packet of a page's traffic: a Socket.IO event is "42",
  // an optional namespace and ack id, then the JSON array.
  const packet = (text, problems) => {
    if (!text.startsWith(ENGINE_MESSAGE + SOCKET_EVENT)) return;
    const array = text.slice(text.indexOf('['));
    const [event, ...args] = JSON.parse(array);
    problems.push(...check(event, args));
  };

  const watch = (page, problems) => {
    page.on('websocket', (ws) => {
      if (!new URL(ws.url()).pathname.startsWith('/socket.io/')) return;
      ws.on('framereceived', ({ payload }) => packet(String(payload), problems));
    });
    // Before the upgrade to WebSocket, events come by long-polling: packets
    // joined by the record separator.
    page.on('response', async (response) => {
      const url = new URL(response.url());
      if (!url.pathname.startsWith('/socket.io/') || response.request().method() !== 'GET') return;
      if (url.searchParams.get('transport') !== 'polling' || response.status() !== 200) return;
      try {
        for (const text of (await response.text()).split('\x1e')) packet(text, problems);
      } catch {
        // A page closed while the poll was answered: nothing to read.
      }
    });
  };

  return { document, check, watch };
}
