// Records as the server sends them.

export interface DataFile {
  name: string;
  type: 'bin' | 'csv' | 'png' | 'other' | string;
  sizeBytes: number;
  modTime: string;
  url: string;
  downloadUrl: string;
}

export interface DataSession {
  name: string;
  date: string;
  time: string;
  artifact: string;
  totalSizeBytes: number;
  files: DataFile[] | null;
}

export interface BitstreamIdentity {
  artifact: string;
  has_bin: boolean;
  size_bytes: number;
  sha256?: string;
  expected_sha256?: string;
  sha256_match: boolean;
  source_url?: string;
  downloaded_at?: string;
  manifest?: Record<string, unknown>;
  manifest_error?: string;
  error?: string;
}

export interface BitstreamProfileView {
  device_type: string;
  fpga_type: string;
  cycle_count: number;
  artifact: string;
  has_json: boolean;
  has_bin: boolean;
  bin_size: number;
  identity?: BitstreamIdentity;
  [key: string]: unknown;
}

export interface ProfilesReply {
  profiles: BitstreamProfileView[] | null;
  schema_version: number;
  sources: unknown;
}

export interface BitstreamDetails {
  artifact: string;
  has_json: boolean;
  has_bin: boolean;
  bin_size: number;
  bin_mod_time?: string;
  identity?: BitstreamIdentity;
}

export interface ArtifactsReply {
  artifacts: BitstreamDetails[] | null;
  directory: string;
  server_url: string;
}

export interface SettingsReply {
  bind?: string;
  sessionDays?: number;
  authEnabled?: boolean;
  bitstreamURL?: string;
  docsURL?: string;
}

export type MatchState = 'ok' | 'bad' | 'nomanifest' | 'none';

/** How a local bitstream compares with what its manifest expects. */
export function matchState(id: BitstreamIdentity | undefined): MatchState {
  if (!id || !id.has_bin || !id.sha256) return 'none';
  if (!id.expected_sha256) return 'nomanifest';
  return id.sha256_match ? 'ok' : 'bad';
}

/** The operator-facing name of a profile, as the server writes it in its messages. */
export function profileLabel(p: { device_type: string; fpga_type: string; cycle_count: number }): string {
  return p.fpga_type === 'raw' ? `${p.device_type} / raw` : `${p.device_type} / sum / ${p.cycle_count}回`;
}

/** Whether a bitstream download stream ended with every profile fetched. */
export function downloadSucceeded(lines: string[]): boolean {
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = /ダウンロード完了:\s*(\d+)\s*成功,\s*(\d+)\s*失敗/.exec(lines[i]);
    if (m) return Number(m[2]) === 0 && Number(m[1]) > 0;
  }
  return false;
}
