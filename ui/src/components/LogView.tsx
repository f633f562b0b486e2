// The job log on screen: the log buffer draws into this element once per frame.
import { useEffect, useRef } from 'preact/hooks';
import { jobLog } from '../state/log';

export function LogView(props: { id?: string }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    jobLog.attach(ref.current);
    return () => jobLog.attach(null);
  }, []);
  return <pre id={props.id} class="log" ref={ref} />;
}
