import { useCallback, useEffect, useRef } from 'react';

/** Each load calls the starter; its test stays true only while no later load started and the page is shown. */
export function useLatestOnly(): () => () => boolean {
  const seq = useRef(0);
  useEffect(() => {
    const current = seq;
    return () => {
      current.current += 1;
    };
  }, []);
  return useCallback(() => {
    const mine = ++seq.current;
    return () => mine === seq.current;
  }, []);
}
