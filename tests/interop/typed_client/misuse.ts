// Calls that the generated client must refuse: a misspelt field, a member
// that the answer does not have, a value of the wrong type.
import type { paths } from './openapi';

type Status = paths['/api/status']['get']['responses'][200]['content']['application/json'];
type Power = NonNullable<paths['/api/trainer/{device_id}/power']['post']['requestBody']>['content']['application/json'];

export function misuse(status: Status): number {
  const power: Power = { wats: 200 };
  const state: 'on' | 'off' = status.bluetooth;
  return status.uptime.valueOf() + power.watts + state.length;
}
