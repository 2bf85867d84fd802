// Requests to the maker's cloud, made by the system on the page's behalf.
import { invokeCommand } from '../shell/commands';

export interface CloudRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
  timeoutMs: number;
}

export function cloudApiRequest(req: CloudRequest): Promise<{ status: number; body: string | null }> {
  return invokeCommand('qv_api_request', { req });
}
