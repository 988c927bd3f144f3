// One save after another. Each save sends the snapshot taken when it was asked for, and the revision
// that the save before it returned, read when its turn comes. A failed save never breaks the chain.

export function createSaveChain({ save, isHealthy, onFailure }) {
  let tail = Promise.resolve();
  let revision = 0;
  return {
    get revision() {
      return revision;
    },
    set revision(value) {
      revision = value;
    },
    // Resolves true when the store took the snapshot, false otherwise; never rejects.
    enqueue(snapshot) {
      const step = tail.then(async () => {
        if (!isHealthy()) return false;
        try {
          revision = await save(snapshot, revision);
          return true;
        } catch (error) {
          try {
            onFailure(error);
          } catch {
            // the failed state is set first; a fault in reporting it must not reject the save
          }
          return false;
        }
      });
      tail = step.then(() => {}, () => {});
      return step.catch(() => false);
    },
  };
}
