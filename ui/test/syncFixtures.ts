import type { LanPeer, LocalSyncStatus } from '../src/api/localSync';

/** A peer and a coordinator status as the system reports them. */
export const peer = (id: string, over: Partial<LanPeer> = {}): LanPeer => ({
  device_id: id, ip_address: '192.168.1.20', ws_port: 47_001, org_hash: 'h', last_seen: '2026-12-20T00:00:00Z', is_leader: false,
  device_name: `PC ${id}`, user_id: 'u2', user_display_name: 'Luis', authority: 0, authority_proof: '', is_away: false, ...over,
});

export const status = (over: Partial<LocalSyncStatus> = {}): LocalSyncStatus => ({
  mode: 'Local', status: 'Connected', is_leader: false, peer_count: 0, leader_device_id: null, device_id: 'lan-self',
  last_error: null, last_error_kind: null, admission_refusals: [], removal_refusals: [], refusal: null, snapshot_refusal: null, ...over,
});

