// The output folder a view's jobs will write to, checked as it is chosen or typed, by one rule for every
// output field (Convert, GIF, Images): a folder that is there but cannot be written is said at once, and one
// that does not exist is said with an offer to create it (as Settings does for its default folder), before any
// job is queued. A start is refused while either stands, and the files the user added stay.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';

/** What a view knows of its typed output folder. */
export interface OutputFolderCheck {
  /** Why no job may write there ("" when it may, or while the field is empty: beside each input). */
  problem: string;
  /** The folder is not there: Create it is offered. */
  missing: boolean;
  /** Makes the missing folder; its failure becomes the problem. */
  create: () => Promise<void>;
}

export const FOLDER_MISSING = 'This folder does not exist.';

export function useOutputFolderCheck(folder: string): OutputFolderCheck {
  const [state, setState] = useState<{ problem: string; missing: boolean }>({ problem: '', missing: false });
  const [round, setRound] = useState(0);
  useEffect(() => {
    const f = folder.trim();
    if (!f) {
      setState({ problem: '', missing: false });
      return undefined;
    }
    let live = true;
    const timer = setTimeout(async () => {
      const r = await api.check_output_folder(f);
      if (!live) return;
      if (api.isFailure(r)) setState({ problem: api.errorOf(r), missing: false });
      else if (r && r.exists === false) setState({ problem: FOLDER_MISSING, missing: true });
      else setState({ problem: '', missing: false });
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [folder, round]);
  const create = async () => {
    const r = await api.create_directory(folder.trim());
    if (api.isFailure(r)) setState({ problem: api.errorOf(r), missing: false });
    else setRound((n) => n + 1);
  };
  return { ...state, create };
}
