export interface PageWindow {
  page: number;
  pageCount: number;
  start: number;
  end: number;
  hasPages: boolean;
}

const finiteFloor = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? Math.floor(v) : null);

/** The page of a list; an index left over from a longer list lands on the last page. */
export function paginate(count: number, pageSize: number, requested: number): PageWindow {
  const size = Math.max(1, finiteFloor(pageSize) ?? 1);
  const total = Math.max(0, finiteFloor(count) ?? 0);
  const pageCount = Math.max(1, Math.ceil(total / size));
  const page = Math.min(pageCount - 1, Math.max(0, finiteFloor(requested) ?? 0));
  const start = page * size;
  return { page, pageCount, start, end: Math.min(start + size, total), hasPages: pageCount > 1 };
}

export function paginateItems<T>(items: readonly T[], pageSize: number, requested: number): PageWindow & { items: T[] } {
  const w = paginate(items.length, pageSize, requested);
  return { ...w, items: items.slice(w.start, w.end) };
}
