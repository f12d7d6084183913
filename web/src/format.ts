// Texts for times, sizes and the reveal action, in the user's locale and time zone.

const DAY_MS = 86_400_000;

function sameLocalDay(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() &&
    a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate()
  );
}

function isPreviousDay(t: number, now: number): boolean {
  return sameLocalDay(new Date(t), new Date(now - DAY_MS));
}

function timeText(t: number): string {
  return new Date(t).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

function dateText(t: number): string {
  return new Date(t).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

export function formatWhen(t: number, now = Date.now()): string {
  if (sameLocalDay(new Date(t), new Date(now))) return timeText(t);
  if (isPreviousDay(t, now)) return `Yesterday ${timeText(t)}`;
  return dateText(t);
}

export function formatLastSeen(t: number | null | undefined, now = Date.now()): string {
  if (t === null || t === undefined || t === 0) return 'Not seen yet';
  const elapsed = Math.max(0, now - t);
  const minutes = Math.floor(elapsed / 60_000);
  if (minutes < 1) return 'Last seen just now';
  if (minutes < 60) return `Last seen ${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24 && sameLocalDay(new Date(t), new Date(now))) return `Last seen ${hours} hr ago`;
  if (isPreviousDay(t, now)) return 'Last seen yesterday';
  return `Last seen ${dateText(t)}`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function revealLabel(platform: string): string {
  if (platform === 'macos') return 'Show in Finder';
  if (platform === 'windows') return 'Show in Explorer';
  return 'Open folder';
}

export function formatCountdown(ms: number): string {
  const seconds = Math.min(120, Math.max(0, Math.ceil(ms / 1000)));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
