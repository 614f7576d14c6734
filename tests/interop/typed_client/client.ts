// A front end's calls of three routes, typed by the client generated from
// the served description (openapi.ts beside it, made by the test).
import type { paths } from './openapi';

type Answer<P extends keyof paths, M extends keyof paths[P]> = paths[P][M] extends {
  responses: { 200: { content: { 'application/json': infer T } } };
}
  ? T
  : never;
type Body<P extends keyof paths, M extends keyof paths[P]> = paths[P][M] extends {
  requestBody?: { content: { 'application/json': infer T } };
}
  ? T
  : never;

async function call<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await response.json()) as T;
}

export async function ride(base: string): Promise<string> {
  const status = await call<Answer<'/api/status', 'get'>>(base, 'GET', '/api/status');
  const bluetooth: 'unknown' | 'on' | 'off' | 'error' = status.bluetooth;
  const trainer = status.connected_devices.find((device) => device.type === 'trainer' && device.state === 'ready');
  const scan: Body<'/api/devices/scan', 'post'> = { type: 'trainer' };
  const heard = await call<Answer<'/api/devices/scan', 'post'>>(base, 'POST', '/api/devices/scan', scan);
  const id = trainer?.id ?? heard[0]?.id ?? 'fake-trainer';
  const power: Body<'/api/trainer/{device_id}/power', 'post'> = { watts: 200 };
  const sent = await call<Answer<'/api/trainer/{device_id}/power', 'post'>>(
    base, 'POST', `/api/trainer/${encodeURIComponent(id)}/power`, power);
  const applied: number | undefined = sent.applied;
  return `${status.api_version} ${bluetooth} ${heard.length} ${sent.message} ${applied ?? ''}`;
}
