// The output folder a view's jobs will write to, checked as it is chosen or typed: a folder that is there but
// cannot be written is said at once, before any job is queued (as Settings does for its default folder).
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';

/** The problem with `folder` ("" when none, or while it is empty, meaning beside each input). */
export function useOutputFolderProblem(folder: string): string {
  const [problem, setProblem] = useState('');
  useEffect(() => {
    const f = folder.trim();
    if (!f) {
      setProblem('');
      return undefined;
    }
    let live = true;
    const timer = setTimeout(async () => {
      const r = await api.check_output_folder(f);
      if (live) setProblem(api.isFailure(r) ? api.errorOf(r) : '');
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [folder]);
  return problem;
}
